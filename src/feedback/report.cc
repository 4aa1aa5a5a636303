/*
 * Turns the form's JSON into a payload, the payload into header fields, subject, body and decoded
 * images, and writes a copy of the result to disk. `fields` settles the defaults for both
 * `build_subject` and `build_body`, so the two agree on application, version and kind. `store`
 * takes the finished subject and body, decodes the images one at a time so that a bad one costs
 * only itself, and prunes older copies at the end. The marker file written into a new folder is
 * what later lets `prune` recognise it, so folder name, marker and the test for them have to
 * change together.
 */
#include "feedback/report.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_info.h"

namespace quarvel::feedback {
namespace {

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string text_of(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Numbers, booleans, arrays and objects arrive as JSON text (3 becomes "3"). The replace handler
  // keeps invalid UTF-8 from throwing.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keeps "the form did not say" (no such key, or no object) apart from a plain no: null, 0, "" and
// empty arrays or objects are false. Text is judged by its length alone, so "0" counts as yes.
std::optional<bool> choice_of(const json& targets, const char* key) {
  if (!targets.is_object()) return std::nullopt;
  auto it = targets.find(key);
  if (it == targets.end()) return std::nullopt;
  const json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// Every run of characters matching `bad` replaced by `with` (removed when `with` is empty).
template <typename Pred>
std::string replace_runs(std::string_view s, Pred bad, std::string_view with) {
  std::string out;
  bool in_run = false;
  for (char32_t c : to_u32(s)) {
    if (bad(c)) {
      if (!in_run) out += with;
      in_run = true;
    } else {
      append_utf8(out, c);
      in_run = false;
    }
  }
  return out;
}

bool forbidden_in_name(char32_t c) {
  return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

// The search goes on behind the inserted text. `store` turns "\n" into "\r\n" with this, which
// would never end if the new "\n" were found again. `what` must not be empty.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += with.size()) s.replace(p, what.size(), with);
}

// Goes by the last dot, in any letter case. A missing or unknown extension counts as PNG.
std::string mime_for_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : to_lower(name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

bool is_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A report holds the user's text, names of the user and the PC, paths and screenshots: the user's
// eyes only.
bool write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return platform::write_private_file(path, bytes);
}

// True for an empty view too; the caller passes pieces whose length it has already checked.
bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A folder this program made for one report: named by its time stamp and kind, and holding the
// marker it writes first. Anything else in the copy folder may be the user's and is left alone.
bool is_report_copy(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  // is_directory follows links, so a link to a folder has to be ruled out separately.
  if (!entry.is_directory(ec) || entry.is_symlink(ec)) return false;
  const std::string name = entry.path().filename().string();
  // "%Y%m%d_%H%M%S_" and at least one byte of the kind.
  if (name.size() < 17 || name[8] != '_' || name[15] != '_') return false;
  if (!is_digits(std::string_view(name).substr(0, 8)) || !is_digits(std::string_view(name).substr(9, 6))) return false;
  // symlink_status does not follow links: a marker that is itself a link does not count.
  return std::filesystem::symlink_status(entry.path() / REPORT_MARKER, ec).type() ==
         std::filesystem::file_type::regular;
}

// True when the folder may be written into: either it was there and passes `is_report_copy`, or it
// was created here and got its marker. `store` calls this before it writes anything else, so a
// folder that holds a report's text also holds the marker.
bool make_report_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
  // A folder of that name that this program did not make (a link, or the user's own) is never
  // written into: a later prune would take what the user put there.
  if (existed) return is_report_copy(std::filesystem::directory_entry(folder, ec));
  try {
    platform::create_private_folders(folder);
  } catch (const std::exception&) {
    // Turned into a plain false, because `store` reports failures as notes instead of throwing.
    return false;
  }
  return std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)) &&
         write_bytes(folder / REPORT_MARKER, "Kelmora report copy\n");
}

std::string two_digits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The runtime row names the toolchain the program was built with.
std::string runtime_row_value() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  // The arithmetic picks the two-digit year of the standard: 202002 / 100 is 2020, and 2020 % 100
  // is 20.
  return std::string("GCC ") + __VERSION__ + "（libstdc++ " + std::to_string(__GLIBCXX__) + "、C++" +
         std::to_string(__cplusplus / 100 % 100) + "）";
#else
  return "C++ " + std::to_string(__cplusplus);
#endif
}

}  // namespace

std::string effective_app(const FeedbackSettings& settings, const Identity& identity) {
  if (!settings.app_name.empty()) return settings.app_name;
  if (!identity.app.empty()) return identity.app;
  const std::filesystem::path exe = platform::executable_path();
  if (!exe.empty()) return platform::path_text(exe.filename().string());
  return "アプリ";
}

std::string effective_version(const FeedbackSettings& settings, const Identity& identity) {
  if (!settings.app_version.empty()) return settings.app_version;
  return identity.version;
}

// A value the platform cannot supply leaves its row out instead of showing an empty one. The
// application's own rows go between the built-in ones and the time.
std::vector<EnvRow> env_lines(const Identity& identity) {
  std::vector<EnvRow> rows;
  if (auto v = platform::host_name()) rows.push_back({"PC名", *v});
  if (auto v = platform::user_name()) rows.push_back({"ユーザー名", *v});
  if (auto v = platform::os_version()) rows.push_back({"OS", v->name + " " + v->release + " (" + v->version + ")"});
  if (auto exe = platform::executable_path(); !exe.empty()) {
    rows.push_back({"実行体", platform::path_text(exe.string())});
  }
  rows.push_back({"C++", runtime_row_value()});
  for (const auto& [name, value] : identity.extra) rows.push_back({name, value});
  rows.push_back({"日時", platform::local_time_text(platform::now_seconds(), "%Y/%m/%d %H:%M:%S")});
  return rows;
}

// A record that is not an object gives an empty payload rather than an error, since `text_of`
// answers "" for it.
FeedbackPayload payload_from_json(const json& record) {
  FeedbackPayload p;
  p.kind = text_of(record, "kind");
  p.app = text_of(record, "app");
  p.version = text_of(record, "version");
  p.screen = text_of(record, "screen");
  p.feature = text_of(record, "feature");
  p.title = text_of(record, "title");
  p.body = text_of(record, "body");
  if (record.is_object()) {
    if (auto it = record.find("images"); it != record.end() && it->is_array()) {
      for (const json& image : *it) {
        // An entry that is not an object still becomes an image with three empty texts, so the
        // numbers given to images later follow the form's list.
        p.images.push_back({text_of(image, "name"), text_of(image, "data"), text_of(image, "mime")});
      }
    }
    if (auto it = record.find("targets"); it != record.end()) {
      p.target_mail = choice_of(*it, "mail");
      p.target_teams = choice_of(*it, "teams");
    }
  }
  return p;
}

// An unknown key falls through to the title. The reference points into this object and must not
// outlive it.
const std::string& ReportFields::field(std::string_view key) const {
  if (key == "app") return app;
  if (key == "version") return version;
  if (key == "feature") return feature;
  if (key == "kind") return kind;
  return title;
}

ReportFields fields(const FeedbackPayload& payload, const FeedbackSettings& settings, const Identity& identity) {
  ReportFields f;
  f.app = std::string(trim(payload.app.empty() ? effective_app(settings, identity) : payload.app));
  std::string version(trim(payload.version.empty() ? effective_version(settings, identity) : payload.version));
  const std::string screen(trim(payload.screen.empty() ? identity.screen : payload.screen));
  // The screen is folded into the version: "1.2" with screen "main" becomes "1.2（main）", and
  // without a version the screen stands alone.
  if (!screen.empty()) version = version.empty() ? screen : version + "（" + screen + "）";
  f.version = version;
  f.feature = std::string(trim(payload.feature));
  f.kind = std::string(trim(payload.kind));
  // Tested after trimming, so a kind of nothing but spaces gets the default too. An empty title is
  // left as it is; `build_subject` puts its own placeholder there.
  if (f.kind.empty()) f.kind = KINDS[0];
  f.title = std::string(trim(payload.title));
  return f;
}

std::string version_part(const std::string& version) {
  if (version.empty()) return {};
  if (version.front() == 'v') return " " + version;
  return " v" + version;
}

std::string build_subject(const FeedbackPayload& payload, const FeedbackSettings& settings, const Identity& identity) {
  const ReportFields f = fields(payload, settings, identity);
  // An empty template means the built-in one, read from a default-constructed settings object.
  std::string s = settings.mail_subject.empty() ? FeedbackSettings{}.mail_subject : settings.mail_subject;
  replace_all(s, "{種別}", f.kind);
  replace_all(s, "{アプリ}", f.app);
  replace_all(s, "{版}", version_part(f.version));
  replace_all(s, "{標題}", f.title.empty() ? "（標題なし）" : f.title);
  replace_all(s, "{対象機能}", f.feature);
  // Line breaks in a title become single spaces here, which keeps the subject on one line. It also
  // closes the double gaps that an empty field leaves in the template.
  return std::string(trim(replace_runs(s, is_space, " ")));
}

std::string rstrip_space(std::string_view text) {
  // Works on code points because an ideographic space takes three bytes in UTF-8.
  std::u32string chars = to_u32(text);
  while (!chars.empty() && is_space(chars.back())) chars.pop_back();
  return to_utf8(chars);
}

int display_width(std::string_view text) {
  int width = 0;
  for (char32_t c : to_u32(text)) {
    const int eaw = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    width += (eaw == U_EA_FULLWIDTH || eaw == U_EA_WIDE || eaw == U_EA_AMBIGUOUS) ? 2 : 1;
  }
  return width;
}

std::string pad(std::string_view text) {
  std::string out(text);
  // An ideographic space is two columns wide, so the gap is halved and rounded up: "PC名" (width 4)
  // gets 4 and ends at 12, "C++" (width 3) gets 5 and ends at 13. Names wider than 12 get none.
  for (int n = std::max(0, (12 - display_width(text) + 1) / 2); n > 0; --n) out += "\u3000";
  return out;
}

// Header lines in the order of LABELS, the user's text, the image list if there is one, then a
// rule and the environment rows. The images are counted as the form sent them, before any
// decoding, so the list can name one that `store` later leaves out.
std::string build_body(const FeedbackPayload& payload, const FeedbackSettings& settings, const Identity& identity) {
  const ReportFields f = fields(payload, settings, identity);
  std::vector<std::string> lines;
  for (const Label& label : LABELS) lines.push_back(std::string(label.label) + f.field(label.field));
  lines.push_back("");
  lines.push_back(rstrip_space(payload.body));
  lines.push_back("");
  if (!payload.images.empty()) {
    lines.push_back("【添付画像　　】" + std::to_string(payload.images.size()) + " 枚");
    for (std::size_t i = 0; i < payload.images.size(); ++i) {
      const std::string& name = payload.images[i].name;
      // The same one-based number that `store` puts in front of the file's name.
      lines.push_back("\u3000 " + std::to_string(i + 1) + ". " + (name.empty() ? "image.png" : name));
    }
    lines.push_back("");
  }
  std::string rule;
  for (int i = 0; i < 30; ++i) rule += "\u2500";
  lines.push_back(rule);
  lines.push_back("＜環境＞");
  for (const EnvRow& row : env_lines(identity)) lines.push_back("\u3000" + pad(row.name) + " : " + row.value);
  // Whatever the last row holds, the body ends in exactly one line break.
  return rstrip_space(join(lines, "\n")) + "\n";
}

DecodedImage decode_image(const ReportImage& image) {
  DecodedImage out;
  auto bad = [](char32_t c) { return forbidden_in_name(c) || c == '\r' || c == '\n' || c == '\t'; };
  // Separators and line breaks become "_", so the name cannot lead out of the report's folder:
  // "a/b:c.png" becomes "a_b_c.png".
  out.name = replace_runs(trim(image.name.empty() ? "image.png" : image.name), bad, "_");
  // Reached when the given name was nothing but white space.
  if (out.name.empty()) out.name = "image.png";

  std::string_view content = image.data;
  std::string mime = image.mime;
  if (content.starts_with("data:")) {
    const std::size_t marker = content.find(";base64,");
    const std::string_view type = marker == std::string_view::npos ? std::string_view() : content.substr(5, marker - 5);
    if (!type.empty() && type.find_first_of(";,") == std::string_view::npos) {
      if (mime.empty()) mime = std::string(type);
      // 8 is the length of ";base64,". For "data:image/png;base64,QUI=" the marker is at 14, the
      // type is the 9 characters from 5, and 22 characters are dropped. The type in the address
      // counts only when the form named none.
      content.remove_prefix(marker + 8);
    }
  }
  // Characters outside the alphabet are ignored, but the length and the closing '=' signs must be
  // right: a cut-off image must not pass as a shorter one.
  std::string clean;
  std::size_t pads = 0;
  for (char c : content) {
    if (c == '=') {
      ++pads;
    } else if (is_b64(c)) {
      if (pads) throw Failure("FormatError", "Base64 の途中に = があります");
      clean += c;
    }
  }
  const std::size_t rem = clean.size() % 4;
  // Four characters carry three bytes. Two left over carry one byte and need "==", three carry two
  // and need "=", and a single one cannot carry a byte: 99 stands for that. "QUI=" passes with
  // three characters and one pad; "QUI" alone is refused.
  const std::size_t need = rem == 0 ? 0 : rem == 2 ? 2 : rem == 3 ? 1 : 99;
  if (need == 99 || pads != need) throw Failure("FormatError", "Base64 の長さか = の数が正しくありません");
  // `clean` collected only alphabet characters, so the checked padding is put back for the
  // decoder.
  clean.append(pads, '=');
  out.bytes = platform::base64_decode(clean);
  out.mime = mime.empty() ? mime_for_name(out.name) : mime;
  return out;
}

// Unlike in image names, bad characters are removed here, white space included. The fallback
// ensures text after the second underscore, which `is_report_copy` demands along with this exact
// time format.
std::string report_folder_name(double now, const std::string& kind) {
  auto bad = [](char32_t c) { return forbidden_in_name(c) || is_space(c); };
  std::string k = replace_runs(kind, bad, "");
  if (k.empty()) k = "報告";
  return platform::local_time_text(now, "%Y%m%d_%H%M%S") + "_" + k;
}

StoreResult store(const FeedbackPayload& payload, const std::string& kind, const std::string& subject,
                  const std::string& body, const std::filesystem::path& base, double now) {
  StoreResult result;
  const std::filesystem::path folder = base / platform::os_path(report_folder_name(now, kind));
  std::string text = subject + "\n\n" + body;
  // The order matters: "\r\n" has to become "\n" first, or the next step would make two line
  // breaks of it. Once all breaks are "\n", the last step writes each as "\r\n".
  replace_all(text, "\r\n", "\n");
  replace_all(text, "\r", "\n");
  replace_all(text, "\n", "\r\n");
  // The folder and its marker come first. If either step fails, `result.folder` stays empty and
  // nothing is pruned.
  if (!make_report_folder(folder) || !write_bytes(folder / platform::os_path("本文.txt"), text)) {
    result.notes.push_back("控えを残せませんでした");
    return result;
  }
  result.folder = folder;
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < payload.images.size(); ++i) {
    const std::size_t n = i + 1;
    DecodedImage image;
    try {
      image = decode_image(payload.images[i]);
    } catch (const std::exception&) {
      result.notes.push_back("画像 " + std::to_string(n) + " を読み取れませんでした");
      continue;
    }
    // An image without content is passed over without a note.
    if (image.bytes.empty()) continue;
    if (image.bytes.size() > MAX_ONE) {
      result.notes.push_back(image.name + " は大きすぎるので外しました");
      continue;
    }
    if (total + image.bytes.size() > MAX_TOTAL) {
      result.notes.push_back(image.name + " 以降は合計が大きすぎるので外しました");
      // Stops instead of skipping: after images of 8, 8 and 6 MiB the third would bring the total
      // to 22 of 20 MiB, and smaller ones behind it are dropped too, as the note says.
      break;
    }
    // The number keeps images of the same name apart: 01_image.png, 02_image.png.
    const std::filesystem::path file = folder / platform::os_path(two_digits(n) + "_" + image.name);
    if (!write_bytes(file, image.bytes)) {
      result.notes.push_back(image.name + " を控えに置けませんでした");
      continue;
    }
    // Only images really written count towards the total.
    total += image.bytes.size();
    result.images.push_back({file, image.name, image.mime});
  }
  // Runs last, so the copy just written is among those counted.
  prune(base);
  return result;
}

void prune(const std::filesystem::path& base) {
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  // The names are collected first and deleted later, so the folder does not change while it is
  // being listed.
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_report_copy(*it)) names.push_back(it->path().filename());
  }
  // A missing base or a listing that broke off deletes nothing.
  if (ec) return;
  // The names begin with their time: in name order the oldest come first.
  std::sort(names.begin(), names.end());
  if (names.size() <= KEEP_REPORTS) return;
  // Adding on the left avoids an unsigned subtraction. With 33 copies, i runs over 0, 1 and 2.
  for (std::size_t i = 0; i + KEEP_REPORTS < names.size(); ++i) {
    std::error_code rm_ec;
    // A folder that cannot be removed does not stop the others; it is still a candidate at the
    // next prune.
    std::filesystem::remove_all(base / names[i], rm_ec);
  }
}

}  // namespace quarvel::feedback

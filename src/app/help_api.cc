/*
 * Serves the help side of the bridge: the about record, showing a path in the file manager, the
 * clipboard, and the feedback form with its images and settings file. attach_help registers the
 * operations, and their methods turn exceptions into a record with a message. The feedback and FAQ
 * parts come from replaceable sources that a provide function stores and an import function calls;
 * without a source the FAQ falls back to the built-in one, while feedback is refused. The page
 * path stored by set_html_path feeds the about record, the screen label and the details added to a
 * report.
 */
#include "app/help_api.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "app/api.h"
#include "app/faq_host.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "platform/codec.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/words.h"
#include "settings/log.h"
#include "settings/settings.h"

namespace quarvel::app {
namespace {

// Limits how many chosen paths are looked at, so a path that is skipped uses up a place too.
constexpr std::size_t MAX_IMAGES = 20;
// 8 × 1024 × 1024 bytes, compared with the file itself; base64 then makes the data about a third
// larger. A file of exactly this size is accepted.
constexpr std::uintmax_t MAX_IMAGE_BYTES = 8388608;

// Guards page_in_use, which is read and replaced as a whole.
std::mutex page_mu;
std::filesystem::path page_in_use;

// Guards both sources below, the FAQ one included.
std::mutex feedback_mu;
std::function<FeedbackComponent&()> feedback_source;
std::function<FaqComponent*()> faq_source;

// A packaged program keeps its data files in a folder of their own beside the executable.
bool packaged() { return platform::data_folder() != platform::program_folder(); }

std::string run_form() {
  if (!packaged()) return "開発用の実行（プログラムとデータが同じフォルダ）";
  return platform::executable_path().filename().string() + " ＋ データフォルダ " +
         platform::data_folder().filename().string();
}

// Without a line feed find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A path that cannot be examined gives the `no` text, since the error_code form of exists returns
// false instead of throwing.
std::string exists_text(const std::filesystem::path& p, const char* yes, const char* no) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? yes : no;
}

// A failure to work out the index path is put in brackets where the path would stand, so the about
// text and the feedback details can still be built.
std::string db_path_text() {
  try {
    return settings::index_db_path().string();
  } catch (const std::exception& e) {
    return std::string("（") + e.what() + "）";
  }
}

// Goes by the extension alone, in any letter case: "A.JPG" gives image/jpeg. An extension that is
// not in the table is sent as image/png.
std::string mime_of(const std::filesystem::path& file) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".bmp", "image/bmp"},  {".webp", "image/webp"}};
  const std::string ext = to_lower(file.extension().string());
  for (auto [e, type] : TYPES) {
    if (ext == e) return type;
  }
  return "image/png";
}

std::string base64(const std::string& bytes) { return platform::base64_encode(bytes); }

}  // namespace

// clang defines __GNUC__ as well, so it has to be tested first.
std::string runtime_version() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__ + " / libstdc++ " + std::to_string(__GLIBCXX__);
#else
  return "C++ " + std::to_string(__cplusplus);
#endif
}

void set_html_path(const std::filesystem::path& page) {
  std::lock_guard lock(page_mu);
  page_in_use = page;
}

// Returns a copy made under the lock, so the caller can keep using it while another thread sets a
// new page. It is empty until set_html_path has been called.
std::filesystem::path html_path() {
  std::lock_guard lock(page_mu);
  return page_in_use;
}

namespace {

// Gives -1 for anything that is not a hex digit, which is how percent_decoded recognises a broken
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that decodes what can be decoded and keeps the rest as written: "a%zzb" stays
// "a%zzb", "%E8%A6%8B" becomes its bytes.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: a text ending in "%4" keeps it as written. "%41" gives 4 × 16 + 1
    // = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Together with the loop's own step this passes the whole escape, and the decoded byte is
      // not looked at again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string local_path(const std::string& pathlike) {
  if (pathlike.empty()) return {};
  if (pathlike.size() < 5 || to_lower(pathlike.substr(0, 5)) != "file:") return pathlike;
  // file:[//host]/path[?query][#fragment], split by hand so that a broken escape in the path does
  // not make the whole URL unreadable.
  std::string_view rest = std::string_view(pathlike).substr(5);
  std::string server;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a slash after the host, the whole rest is the host and the path is empty.
    const std::size_t slash = rest.find('/');
    server = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The query and fragment are cut off before decoding, so a "#" or "?" that belongs to the name,
  // written %23 or %3F, is kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The decoded path is bytes; names that are not UTF-8 keep the program's reversible form.
  std::string out = platform::path_text(percent_decoded(rest));
  // "localhost" names this machine (RFC 8089); any other host is a network share.
  server = percent_decoded(server);
  if (!server.empty() && to_lower(server) != "localhost") out = "//" + server + out;
  return out;
}

std::string screen_label() {
  const std::filesystem::path page = html_path();
  return "画面 " + (page.empty() ? std::string("quarvel") : page.stem().string());
}

// Returns an empty text on success, else the reason. An editor from the settings is used only if
// it names an existing regular file; otherwise it is passed over without a message and the
// system's choice opens the file.
std::string open_in_editor(const std::string& path) {
  const settings::Settings cfg = settings::read_ini();
  const std::string editor = settings::expand(cfg.editor);
  std::error_code ec;
  if (!editor.empty() && std::filesystem::is_regular_file(platform::os_path(editor), ec)) {
    return platform::start_program(editor, {path});
  }
  // No editor of the user's: the system's own (Notepad), else the desktop's program for text files.
  if (const std::optional<std::string> plain = platform::system_text_editor()) return platform::start_program(*plain, {path});
  return platform::shell_open(path);
}

// Label and value pairs for a report. Settings and page are read at each call, so a change made
// while the program runs is included.
std::vector<std::pair<std::string, std::string>> feedback_extra() {
  const settings::Settings cfg = settings::read_ini();
  const std::filesystem::path page = html_path();
  char count[32];
  // An int takes at most 11 characters and " 個" takes 4 bytes, so with the closing zero 16 of the
  // 32 bytes are enough.
  std::snprintf(count, sizeof count, "%d 個", static_cast<int>(cfg.folders.size()));
  return {{"画面HTML", page.empty() ? "（未確定）" : page.string()},
          {"実行の形", run_form()},
          {"設定", settings::ini_path().string()},
          {"索引", db_path_text()},
          {"対象フォルダ", count}};
}

json about_info() {
  const std::filesystem::path page = html_path();
  std::error_code ec;
  const bool found = !page.empty() && std::filesystem::exists(page, ec);
  std::string note;
  if (!found) {
    // Three cases: no page found, a page in the program folder, or one from anywhere else, which
    // is reported as the built-in version.
    note = "見つかりません";
  } else if (page.parent_path() == platform::program_folder()) {
    note = packaged() ? "exe の隣にある版（内蔵版より優先）" : "開発用: プログラムの隣にある版";
  } else {
    note = std::string(platform::desktop_words().program_file) + " に内蔵の版";
  }
  std::string feedback, feedback_state;
  // A feedback part that is absent or fails must not cost the whole about record, so its failure
  // becomes the state text. Only the first line is kept, because the message from import_feedback
  // runs over several paragraphs.
  try {
    const std::filesystem::path config = import_feedback().config_path();
    feedback = config.string();
    feedback_state = exists_text(config, "あり", "見つかりません（既定値で動作）");
  } catch (const std::exception& e) {
    feedback = (platform::program_folder() / "feedback.ini").string();
    feedback_state = "使えません: " + first_line(e.what());
  }
  const std::filesystem::path ini = settings::ini_path();
  // The library makes an object of this list because each entry is a pair that begins with a
  // string.
  return {{"app", APP_NAME},
          {"version", std::string(APP_VERSION) + "（" + std::string(APP_BUILD) + "）"},
          {"kind", run_form()},
          {"packaged", packaged()},
          {"exe", platform::executable_path().string()},
          {"exe_dir", platform::program_folder().string()},
          {"bundle", platform::data_folder().string()},
          {"viewer", page.string()},
          {"viewer_note", note},
          {"viewer_found", found},
          {"viewer_unused", json::array()},
          {"config", ini.string()},
          {"config_state", exists_text(ini, "あり", "無いので既定値")},
          {"feedback", feedback},
          {"feedback_state", feedback_state},
          {"log", "とる"},
          {"log_path", settings::log_path().string()},
          {"runtime", runtime_version()},
          {"pid", static_cast<std::int64_t>(getpid())}};
}

// Lays out the record from about_info as plain text, so both show the same values; the index path
// is not in the record and is looked up here. A missing key reads as an empty text.
std::string about_text(const json& info) {
  auto text = [&](const char* key) { return info.value(key, std::string()); };
  std::vector<std::string> lines;
  lines.push_back("■ " + text("app") + " v" + text("version"));
  lines.push_back("  実行の形: " + text("kind"));
  lines.insert(lines.end(), {"", "■ 実行体", text("exe")});
  const std::string viewer = text("viewer").empty() ? "（未確定）" : text("viewer");
  lines.insert(lines.end(), {"", "■ 画面HTML", viewer + "（" + text("viewer_note") + "）"});
  // The data folder gets a section of its own only when it differs from the program folder;
  // otherwise it would repeat the same place.
  if (info.value("packaged", false) && text("bundle") != text("exe_dir")) {
    lines.insert(lines.end(), {"", "■ 内蔵ファイルの展開先", text("bundle")});
  }
  lines.insert(lines.end(), {"", "■ 設定・記録の場所"});
  lines.push_back("  設定(ini): " + text("config") + "（" + text("config_state") + "）");
  lines.push_back("  索引: " + db_path_text());
  lines.push_back("  ログ: " + text("log_path"));
  lines.push_back("  問合せの設定: " + text("feedback") + "（" + text("feedback_state") + "）");
  lines.insert(lines.end(), {"", "■ プロセスID / C++ ランタイム",
                             std::to_string(info.value("pid", std::int64_t{0})) + " / " + text("runtime")});
  return join(lines, "\n");
}

// Replaces any earlier source. The source is only stored here and runs at each import_feedback
// call.
void provide_feedback(std::function<FeedbackComponent&()> obtain) {
  std::lock_guard lock(feedback_mu);
  feedback_source = std::move(obtain);
}

// Throws a Failure of kind LoadError if no source was provided; what the source itself throws
// passes through. Callers here turn both into a message.
FeedbackComponent& import_feedback() {
  std::function<FeedbackComponent&()> obtain;
  {
    // The source is copied under the lock and called after it is released. std::mutex is not
    // recursive, so a source that came back to a provide or import function would otherwise lock
    // up.
    std::lock_guard lock(feedback_mu);
    obtain = feedback_source;
  }
  if (!obtain) {
    throw Failure("LoadError",
                  "問い合わせの送信部を読み込めません。\n\n"
                  "このプログラムには問い合わせの送信部が入っていません。\n\n"
                  "送信部と feedback.ini を、実行ファイルと同じフォルダに置いてください。");
  }
  return obtain();
}

void provide_faq(std::function<FaqComponent*()> obtain) {
  std::lock_guard lock(feedback_mu);
  faq_source = std::move(obtain);
}

// A null result means that there is no usable FAQ: either the source returned null or it threw,
// which is logged. attach_faq and seed_faq both then do nothing.
FaqComponent* import_faq() {
  std::function<FaqComponent*()> obtain;
  {
    std::lock_guard lock(feedback_mu);
    obtain = faq_source;
  }
  try {
    return obtain ? obtain() : &builtin_faq();
  } catch (const std::exception& e) {
    settings::log(std::string("[faq] 使えません: ") + e.what());
    return nullptr;
  }
}

// A failure is logged and goes no further, so the bridge still offers the operations that were
// added before it.
void attach_faq(Bridge& bridge) {
  FaqComponent* faq = import_faq();
  if (!faq) return;
  try {
    faq->attach(bridge);
  } catch (const std::exception& e) {
    settings::log(std::string("[faq] 使えません: ") + e.what());
  }
}

// Failing to put in the initial FAQ is only logged, so the caller carries on with what it was
// about to do.
void seed_faq() {
  FaqComponent* faq = import_faq();
  if (!faq) return;
  try {
    faq->seed_if_new();
  } catch (const std::exception& e) {
    settings::log(std::string("[faq] 初期FAQ を入れられません: ") + e.what());
  }
}

// Reads the chosen files into data URLs that the page can show and send. Paths that are not
// regular files are skipped silently, while files over the limit or not fully read are named in
// the message. The answer is ok even when no image is left.
json images_from_paths(const std::vector<std::string>& chosen) {
  json images = json::array();
  std::vector<std::string> left_out;
  for (std::size_t i = 0; i < chosen.size() && i < MAX_IMAGES; ++i) {
    const std::filesystem::path file = platform::os_path(local_path(chosen[i]));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    // The name is made readable for display; reading goes on with the original path.
    const std::string name = platform::readable_name(platform::path_text(file.filename().string()));
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    // On an error file_size gives no usable size, so ec is tested first.
    if (ec || size > MAX_IMAGE_BYTES) {
      left_out.push_back(name);
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The size is compared again after reading, which catches a file that grew or shrank in
    // between. A file that could not be opened fails the first test.
    if (!in || bytes.str().size() != size) {
      left_out.push_back(name);
      continue;
    }
    const std::string mime = mime_of(file);
    images.push_back({{"name", name}, {"mime", mime}, {"data", "data:" + mime + ";base64," + base64(bytes.str())}});
  }
  return {{"ok", true},
          {"images", std::move(images)},
          {"message", left_out.empty() ? "" : "大きすぎるので外しました: " + join(left_out, "、")}};
}

// The lambdas keep `this`, so the HelpApi object must outlive the bridge. Arguments are read in
// the lambda, outside the method's own try, so a wrong type leaves the call as a Failure instead
// of a record. The FAQ comes last: a name already taken keeps its first operation, so it cannot
// replace one of these.
void HelpApi::attach_help(Bridge& b) {
  b.add("about", [this](const json&) { return about(); });
  b.add("reveal", [this](const json& a) { return reveal(optional_text_arg(a, 0, "path")); });
  b.add("copy_text", [this](const json& a) { return copy_text(optional_arg(a, 0)); });
  b.add("fb_info", [this](const json&) { return fb_info(); });
  b.add("fb_capture", [this](const json& a) { return fb_capture(optional_text_arg(a, 0, "mode", "window")); });
  b.add("fb_pick_images", [this](const json&) { return fb_pick_images(); });
  b.add("fb_send", [this](const json& a) { return fb_send(optional_arg(a, 0)); });
  b.add("fb_reveal_config", [this](const json&) { return fb_reveal_config(); });
  attach_faq(b);
}

// The text is built from the finished record and then added to it. A failure is reported under
// "error", without an "ok" field.
json HelpApi::about() {
  try {
    json info = about_info();
    info["text"] = about_text(info);
    return info;
  } catch (const std::exception& e) {
    return {{"error", failure_text(e)}};
  }
}

// Tries three targets in order: a folder is opened, an existing file is shown in its folder, and
// for a missing file the folder that would hold it is opened. Only if that is missing too does the
// answer say no.
json HelpApi::reveal(const std::string& path) {
  try {
    const std::string local = local_path(path);
    if (local.empty()) return result(false, "見つかりません: ");
    // Made absolute against the working directory, so that a bare file name also has a parent
    // folder to fall back on.
    const std::string full = platform::path_text(std::filesystem::absolute(platform::os_path(local)).string());
    const std::filesystem::path os = platform::os_path(full);
    std::error_code ec;
    std::string error;
    std::string message;
    // The desktop's file manager is Explorer only on Windows.
    const std::string shown = platform::is_windows() ? "エクスプローラーで開きました" : "ファイルマネージャーで開きました";
    if (std::filesystem::is_directory(os, ec)) {
      error = platform::show_in_file_manager(full, true);
      message = shown;
    } else if (std::filesystem::exists(os, ec)) {
      error = platform::show_in_file_manager(full, false);
      message = shown;
    } else if (std::filesystem::is_directory(os.parent_path(), ec)) {
      error = platform::show_in_file_manager(platform::path_text(os.parent_path().string()), true);
      message = "ファイルが無いのでフォルダを開きました";
    } else {
      return result(false, "見つかりません: " + full);
    }
    if (!error.empty()) return result(false, error);
    return result(true, message);
  } catch (const std::exception& e) {
    return result(false, failure_text(e));
  }
}

// A string is copied as it is and null as empty text; any other value is copied as compact JSON,
// so an array of 1 and 2 gives "[1,2]".
json HelpApi::copy_text(const json& value) {
  try {
    const std::string text = value.is_string() ? value.get<std::string>()
                             : value.is_null()  ? std::string()
                                                : value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string error;
    // A clipboard function that was set goes first, then a command-line tool. An unset result from
    // the tool means that none was found, whereas a text is its error, empty on success.
    if (clipboard_) {
      error = clipboard_(text);
    } else if (auto tool = platform::copy_with_clipboard_tool(text)) {
      error = *tool;
    } else {
      error = "コピーできません: クリップボードの道具（wl-copy または xclip）が見つかりません";
    }
    if (!error.empty()) return result(false, error);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    return result(false, failure_text(e));
  }
}

json HelpApi::fb_info() {
  try {
    FeedbackComponent& fb = import_feedback();
    // Set up at each call, before info(), because the page and the folders in the extra details
    // may have changed since the last one.
    fb.setup(std::string(APP_NAME), std::string(APP_VERSION), screen_label(), feedback_extra());
    return fb.info();
  } catch (const std::exception& e) {
    return {{"error", failure_text(e)}};
  }
}

json HelpApi::fb_capture(const std::string& mode) {
  try {
    // The default in attach_help covers a missing mode; this covers one that was given as an empty
    // text.
    return import_feedback().capture(mode.empty() ? "window" : mode);
  } catch (const std::exception& e) {
    return result(false, failure_text(e));
  }
}

json HelpApi::fb_pick_images() {
  // The dialog needs a window. Without one the answer is a refusal, which differs from choosing
  // nothing: that gives ok with an empty list below.
  if (!image_dialog_) {
    return result(false, "ファイルを選べません: ウィンドウがないので選ぶ画面を出せません");
  }
  std::vector<std::string> chosen;
  try {
    chosen = image_dialog_();
  } catch (const std::exception& e) {
    return result(false, std::string("ファイルを選べません: ") + e.what());
  }
  if (chosen.empty()) return {{"ok", true}, {"images", json::array()}};
  try {
    return images_from_paths(chosen);
  } catch (const std::exception& e) {
    return result(false, failure_text(e));
  }
}

json HelpApi::fb_send(const json& payload) {
  try {
    FeedbackComponent& fb = import_feedback();
    // Repeated here so that a report carries the program's name, version and current details even
    // if fb_info was not called before. A null payload is sent on as an empty object.
    fb.setup(std::string(APP_NAME), std::string(APP_VERSION), screen_label(), feedback_extra());
    return fb.send(payload.is_null() ? json::object() : payload);
  } catch (const std::exception& e) {
    return result(false, failure_text(e));
  }
}

// Opens the feedback.ini beside the program, first making it from the shipped one if it is not
// there. A file that already exists is opened as it is and not written to.
json HelpApi::fb_reveal_config() {
  try {
    FeedbackComponent& fb = import_feedback();
    // The file beside the program is the one read first, and one that updates never replace.
    const std::filesystem::path beside = platform::program_folder() / "feedback.ini";
    const std::string shown = platform::path_text(beside.string());
    std::error_code ec;
    bool made = false;
    if (!std::filesystem::exists(beside, ec)) {
      const std::filesystem::path shipped = fb.config_path();
      std::ifstream in(shipped, std::ios::binary);
      // If the component itself points to the missing file there is nothing to copy from, just as
      // when the shipped file cannot be opened.
      if (shipped == beside || !in) {
        return result(false, "送り先の設定ファイルがありません（元にする同梱の feedback.ini も見つかりません）: " + shown);
      }
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // It is about to hold the mail password: readable by the user only.
      if (!platform::write_private_file(beside, bytes.str())) {
        return result(false, "送り先の設定ファイルを作れません: " + shown);
      }
      made = true;
    }
    if (const std::string error = open_in_editor(shown); !error.empty()) {
      // A file made just now stays even if no editor could be started, so the message gives its
      // path for opening it by hand.
      return result(false, error + "\n送り先の設定ファイル: " + shown);
    }
    return result(true, std::string(made ? "同梱の設定から送り先の設定ファイルを作って開きました: "
                                          : "送り先の設定ファイルを開きました: ") +
                            shown + "（保存すると次の送信から効きます）");
  } catch (const std::exception& e) {
    return result(false, failure_text(e));
  }
}

}  // namespace quarvel::app

/*
 * Turns the text of feedback.ini into a FeedbackSettings record and gives meaning to the words in
 * it. read_settings decodes the file, has IniDocument parse it whole, then looks up the entries of
 * SETTINGS() and stores what it finds through their member pointers; % references are resolved at
 * that lookup, not while parsing. A Failure from the parser or a lookup is caught there and leaves
 * the defaults. The record keeps plain words, which mail_method, smtp_security, as_bool and the
 * like turn into codes on request. save_dir and app_folder_name derive the folder for local copies
 * from the record and an application name.
 */
#include "feedback/config.h"

#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <sstream>

#include "common/encoding.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "platform/paths.h"
#include "platform/system_info.h"

namespace quarvel::feedback {
namespace {

using F = FeedbackSettings;

// Python-compatible white space for indentation: what `trim` drops.
std::size_t indent_of(std::string_view line) {
  // Counted in code points, so a multi-byte white-space character adds one, not its byte length. A
  // line of nothing but white space gives 0.
  const std::u32string chars = to_u32(line);
  std::size_t n = 0;
  for (char32_t c : chars) {
    std::string one;
    append_utf8(one, c);
    if (!trim(one).empty()) break;
    ++n;
  }
  return n == chars.size() ? 0 : n;
}

// Lines split at CR LF, LF or CR.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so its buffer must outlive them. Characters after the last line end
  // form a line, but a closing line end adds no empty one: "a\r\nb\n" gives just a and b.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Callers count on this not returning: after `if (!section) ini_error(...)` the code goes on to
// dereference section.
[[noreturn]] void ini_error(const std::string& text) { throw Failure("IniError", text); }

std::string line_no(std::size_t n) { return std::to_string(n) + " 行目: "; }

// Trailing white space (line ends included) off a joined multi-line value.
std::string rstrip(std::string s) {
  // The arithmetic below relies on trim returning a view into s. For "  a \n" the view starts at 2
  // with length 1, so s is cut at 3 and its leading spaces stay. The empty case leaves early
  // because an empty view need not point into s.
  const std::string_view t = trim(s);
  if (t.empty()) return {};
  const std::size_t end = static_cast<std::size_t>(t.data() - s.data()) + t.size();
  s.erase(end);
  return s;
}

std::string lower_trim(std::string_view s) { return to_lower(trim(s)); }

bool word_in(std::string_view text, std::initializer_list<const char*> words) {
  // Only the text is lowered, so the words in the callers' lists must be written in lower case to
  // match.
  const std::string w = lower_trim(text);
  for (const char* x : words) {
    if (w == x) return true;
  }
  return false;
}

// %NAME% replaced by the variable's value; unset variables stay as written.
std::string expand_percent_vars(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      // A '%' that opens no known name is copied alone and the scan moves on by one, so the '%'
      // that would have closed it can still open the next name. "%%" encloses no name and stays as
      // it is. Inserted values are not scanned again.
      const std::size_t close = s.find('%', i + 1);
      if (close != std::string::npos && close > i + 1) {
        if (auto v = platform::env_value(s.substr(i + 1, close - i - 1))) {
          out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Every run of characters matching `is_bad` replaced by one '_'.
template <typename Pred>
std::string replace_runs(const std::string& s, Pred is_bad) {
  std::string out;
  bool in_run = false;
  for (char32_t c : to_u32(s)) {
    if (is_bad(c)) {
      // Only the first bad character of a run writes '_'; a good one ends the run. With blanks as
      // bad characters, "a  b c" becomes "a_b_c".
      if (!in_run) out += '_';
      in_run = true;
    } else {
      append_utf8(out, c);
      in_run = false;
    }
  }
  return out;
}

std::string strip_chars(const std::string& s, std::string_view chars) {
  // Works on bytes, so chars must be ASCII; a multi-byte character in the set could cut others
  // apart. Once b is found, find_last_not_of is bound to find something as well.
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace

const std::vector<SettingName>& SETTINGS() {
  // Built once on first use, which C++ makes thread-safe. Within a row the key is tried before its
  // aliases, so a name must not appear in two rows, or one line of the file would fill two
  // settings.
  static const std::vector<SettingName> names = {
      {"app_name", {"アプリ名"}, &F::app_name},
      {"app_version", {"バージョン", "版"}, &F::app_version},
      {"mail_method", {"メールの送り方", "送り方"}, &F::mail_method},
      {"mail_to", {"宛先", "メール宛先"}, &F::mail_to},
      {"mail_cc", {"CC", "写し"}, &F::mail_cc},
      {"mail_from", {"差出人"}, &F::mail_from},
      {"mail_subject", {"件名"}, &F::mail_subject},
      {"smtp_server", {"SMTPサーバ", "サーバ"}, &F::smtp_server},
      {"smtp_port", {"SMTPポート", "ポート"}, &F::smtp_port},
      {"smtp_security", {"SMTP暗号化", "暗号化"}, &F::smtp_security},
      {"smtp_user", {"SMTPユーザー"}, &F::smtp_user},
      {"smtp_password", {"SMTPパスワード"}, &F::smtp_password},
      {"teams_url", {"TeamsのURL", "Webhook", "WebhookURL"}, &F::teams_url},
      {"teams_format", {"Teamsの形"}, &F::teams_format},
      {"send_mail", {"メールに送る"}, &F::send_mail},
      {"send_teams", {"Teamsに送る"}, &F::send_teams},
      {"save_dir", {"控えの置き場所", "控え"}, &F::save_dir},
      {"proxy", {"プロキシ"}, &F::proxy},
  };
  return names;
}

IniDocument::IniDocument(std::string_view text) {
  // Points at defaults_ or at one map inside sections_. Adding further sections does not move it,
  // because std::map keeps its elements in place.
  std::map<std::string, std::string>* section = nullptr;
  std::string section_name;
  std::set<std::string> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_keys;
  // The value being built: its lines, and the indentation of the line that opened it.
  std::list<std::pair<std::string*, std::vector<std::string>>> values;
  // Points into the last element of values. That container is a list because growing a vector
  // would move its elements and leave this pointer dangling. Null means that no value is open.
  std::vector<std::string>* value_lines = nullptr;
  std::size_t indent_level = 0;

  const std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = i + 1;
    const std::string_view line = lines[i];
    const std::string_view stripped = trim(line);
    // Tested before the continuation rule, so a comment line inside a multi-line value is left out
    // without ending the value, whatever its indentation. A '#' or ';' later in a line is ordinary
    // text.
    if (!stripped.empty() && (stripped.front() == '#' || stripped.front() == ';')) continue;
    if (stripped.empty()) {
      // An empty line may belong to a value that continues below it; trailing ones are dropped
      // when the value is finished.
      if (value_lines) value_lines->push_back("");
      continue;
    }
    const std::size_t indent = indent_of(line);
    // The comparison is with the line that opened the value, not with the line above. If the key
    // is indented by 2, lines indented by 3 or more continue it, and one indented by 2 or less is
    // read as a new header or key.
    if (section && value_lines && indent > indent_level) {
      value_lines->push_back(std::string(stripped));
      continue;
    }
    indent_level = indent;
    if (stripped.front() == '[') {
      // Takes the last ']', so a name may contain one, and text after it is ignored. For "[]"
      // close is 1, which the check rejects as an empty name.
      const std::size_t close = stripped.rfind(']');
      if (close == std::string_view::npos || close < 2) ini_error(line_no(n) + "読めない行です");
      section_name = std::string(stripped.substr(1, close - 1));
      // DEFAULT skips the duplicate check and may be opened again, but seen_keys still refuses the
      // same key twice in it. It never enters sections_, so has_section does not report it.
      if (section_name == "DEFAULT") {
        section = &defaults_;
      } else {
        if (!seen_sections.insert(section_name).second) {
          ini_error(line_no(n) + "節 [" + section_name + "] が二度あります");
        }
        section = &sections_[section_name];
      }
      // Closes the previous value; otherwise an indented first key under this header would be
      // taken as its continuation.
      value_lines = nullptr;
      continue;
    }
    if (!section) ini_error(line_no(n) + "最初の節 [ ] より前に項目があります");
    // The first of either sign splits the line, so later ones belong to the value: "a = b:c" gives
    // key a and value b:c.
    const std::size_t sep = stripped.find_first_of("=:");
    if (sep == std::string_view::npos) ini_error(line_no(n) + "読めない行です（節 [" + section_name + "]）");
    const std::string key(trim(stripped.substr(0, sep)));
    if (key.empty()) ini_error(line_no(n) + "項目の名前がありません（節 [" + section_name + "]）");
    if (!seen_keys.insert({section_name, key}).second) {
      ini_error(line_no(n) + "節 [" + section_name + "] の項目 " + key + " が二度あります");
    }
    // The map entry is created now, still empty, and its address kept; the text is written after
    // the loop, when no more lines can join it.
    values.push_back({&(*section)[key], {std::string(trim(stripped.substr(sep + 1)))}});
    value_lines = &values.back().second;
  }
  // The lines "a", "b", "" join to "a\nb\n" and are stored as "a\nb". Blank lines between two
  // filled ones survive.
  for (auto& [target, parts] : values) *target = rstrip(join(parts, "\n"));
}

bool IniDocument::has_section(const std::string& section) const { return sections_.contains(section); }

const std::string* IniDocument::raw(const std::string& section, const std::string& key) const {
  // An unknown section gives null even if DEFAULT has the key. Otherwise the section's own key
  // hides the one in DEFAULT. The pointer leads into this document's maps and is valid only as
  // long as the document.
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  if (auto k = s->second.find(key); k != s->second.end()) return &k->second;
  if (auto d = defaults_.find(key); d != defaults_.end()) return &d->second;
  return nullptr;
}

bool IniDocument::has_option(const std::string& section, const std::string& key) const {
  return raw(section, key) != nullptr;
}

std::string IniDocument::get(const std::string& section, const std::string& key) const {
  const std::string* value = raw(section, key);
  // A missing key and an empty value both give ""; has_option tells them apart.
  if (!value) return {};
  // One counter serves the whole tree of nested calls, so the limit applies to the value as a
  // whole and not to each level.
  std::size_t references = 0;
  return interpolate(section, key, *value, 1, references);
}

std::string IniDocument::interpolate(const std::string& section, const std::string& key, const std::string& rest_in,
                                     int depth, std::size_t& references) const {
  const std::string where = "節 [" + section + "] の項目 " + key + ": ";
  // Also what ends a cycle: a = %(a)s calls itself with depth 2, 3 and so on until 11 is refused.
  if (depth > 10) ini_error(where + "%(名前)s の参照が深すぎます（10 段まで）");
  std::string out;
  std::string_view rest = rest_in;
  while (!rest.empty()) {
    const std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    if (rest.size() >= 2 && rest[1] == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (rest.size() >= 2 && rest[1] == '(') {
      const std::size_t close = rest.find(')');
      // For "%(x)s" close is 3, rest[4] must be 's', the name is the one character from 2, and
      // close + 2 = 5 characters are consumed. The bound is tested before rest[close + 1] is read,
      // and close == 2 means an empty name.
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's') {
        ini_error(where + "% の参照の書き方が正しくありません");
      }
      if (++references > INI_MAX_REFERENCES) ini_error(where + "%(名前)s の参照が多すぎます");
      const std::string name(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      // Looked up from the section being read, even when the reference itself came from DEFAULT. A
      // section can thus override one part of a value that DEFAULT assembles.
      const std::string* target = raw(section, name);
      if (!target) ini_error(where + "%(名前)s の参照の先がありません");
      if (target->find('%') != std::string::npos) {
        out += interpolate(section, name, *target, depth + 1, references);
      } else {
        out += *target;
      }
      // Tested after each reference, not once at the end, so growth stops at the first excess.
      // Nested calls test their own output in the same way.
      if (out.size() > INI_MAX_VALUE) ini_error(where + "%(名前)s で組み立てた値が長すぎます（64KB まで）");
    } else {
      // Reached by a lone '%' at the end too: "50%" is refused and has to be written "50%%".
      ini_error(where + "% の後は % か ( でなければなりません（%% と書いてください）");
    }
  }
  return out;
}

std::filesystem::path config_path() {
  const std::filesystem::path beside = platform::program_folder() / "feedback.ini";
  // The error_code overload keeps a folder that cannot be examined from throwing; it counts as
  // holding no file.
  std::error_code ec;
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  const std::filesystem::path shipped = platform::data_folder() / "feedback.ini";
  if (std::filesystem::is_regular_file(shipped, ec)) return shipped;
  return beside;
}

FeedbackSettings read_settings(const std::filesystem::path& path) {
  FeedbackSettings defaults;
  defaults.path = path;
  const std::string shown = platform::path_text(path.string());
  // Set before the test so that the early return already carries the right message; later outcomes
  // overwrite it.
  defaults.state = "見つかりません（既定値で動作）: " + shown;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return defaults;

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::string> text;
  if (in.bad() || !in.is_open()) {
    text.reset();
  } else {
    std::string_view b = bytes;
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    if (is_valid_utf8(b)) {
      text = std::string(b);
    } else {
      // Tried only when the bytes are not valid UTF-8. Strict decoding makes a bad byte fail the
      // whole file instead of slipping a substitute character into a setting.
      text = decode_cp932(bytes, Errors::strict);
    }
  }
  if (!text) {
    defaults.state = "読めませんでした: " + shown;
    return defaults;
  }
  try {
    const IniDocument doc(*text);
    // Filled as a copy, so an error in a late setting discards the earlier ones too: the caller
    // gets the file's settings or the defaults, not a mixture.
    FeedbackSettings s = defaults;
    for (const SettingName& name : SETTINGS()) {
      bool found = false;
      // Sections are the outer loop, so an alias in an earlier section wins over the key in a
      // later one: 宛先 in [settings] beats mail_to in [設定].
      for (const char* section : SECTIONS) {
        if (!doc.has_section(section)) continue;
        std::vector<const char*> keys{name.key};
        keys.insert(keys.end(), name.aliases.begin(), name.aliases.end());
        for (const char* key : keys) {
          if (doc.has_option(section, key)) {
            // Presence decides, not content: a line "smtp_port =" replaces the default 25 with an
            // empty text.
            s.*name.field = clean_value(doc.get(section, key));
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
    s.state = "読み込みました: " + shown;
    return s;
  } catch (const Failure& e) {
    defaults.state = std::string("読み込みに失敗しました（既定値で動作）: ") + e.what();
    return defaults;
  }
}

std::string clean_value(std::string_view value) {
  // Each pass drops all such quotes at the ends, paired or not, and white space inside them stays.
  // The order matters: "'a'" inside double quotes becomes a, while "a" inside single quotes keeps
  // its double quotes.
  return strip_chars(strip_chars(std::string(trim(value)), "\""), "'");
}

bool is_no_word(std::string_view text) {
  return word_in(text, {"いいえ", "しない", "no", "n", "false", "off", "0"});
}

bool as_bool(std::string_view text, bool fallback) {
  // A word in neither list, an empty text included, gives the fallback.
  if (word_in(text, {"はい", "する", "yes", "y", "true", "on", "1"})) return true;
  if (is_no_word(text)) return false;
  return fallback;
}

std::string mail_method(const FeedbackSettings& settings) {
  if (word_in(settings.mail_method, {"smtp", "直接", "直接送信", "送信"})) return "smtp";
  if (word_in(settings.mail_method, {"eml", "ファイル", "下書きファイル"})) return "eml";
  // The default 下書き is in neither list and arrives here, as do unknown words.
  return "draft";
}

std::string mail_method_label(const std::string& code) {
  if (code == "smtp") return "SMTP で直接送信";
  if (code == "eml") return "下書きファイルを開く";
  return "下書きを開く";
}

SmtpSecurity smtp_security(const FeedbackSettings& settings) {
  if (word_in(settings.smtp_security, {"ssl", "smtps"})) return SmtpSecurity::implicit_tls;
  // A plain "tls" means STARTTLS here; implicit TLS needs "ssl" or "smtps". Other words, the
  // default なし among them, give none.
  if (word_in(settings.smtp_security, {"starttls", "tls"})) return SmtpSecurity::starttls;
  return SmtpSecurity::none;
}

std::string teams_format_word(const FeedbackSettings& settings) {
  if (word_in(settings.teams_format, {"カード", "card", "messagecard", "コネクタ"})) return "card";
  if (word_in(settings.teams_format, {"アダプティブ", "adaptive", "workflows", "ワークフロー"})) return "adaptive";
  if (word_in(settings.teams_format, {"文字だけ", "text", "テキスト"})) return "text";
  return {};
}

std::string host_of(std::string_view url) {
  const std::string u(trim(url));
  // Only ASCII letters matter for the scheme, so an ASCII comparison is enough.
  std::string head = u.substr(0, 8);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t start = 0;
  if (head.starts_with("http://")) {
    start = 7;
  } else if (head.starts_with("https://")) {
    start = 8;
  } else {
    return {};
  }
  const std::size_t slash = u.find('/', start);
  return u.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

std::string app_folder_name(const std::string& app) {
  auto not_plain = [](char32_t c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
             c == '-');
  };
  // "My App!" becomes "My_App_" and then "My_App". A name with no plain character at all shrinks
  // to "_" and then to nothing, and goes on to the milder pass below, which keeps 見積 as it is.
  std::string name = strip_chars(replace_runs(app, not_plain), "_");
  if (!name.empty()) return name;
  auto forbidden = [](char32_t c) {
    return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
           c == '|' || c == '\r' || c == '\n' || c == '\t';
  };
  name = strip_chars(replace_runs(app, forbidden), " ._");
  return name.empty() ? "app" : name;
}

std::filesystem::path save_dir(const FeedbackSettings& settings, const std::string& app) {
  const std::string configured(trim(settings.save_dir));
  if (!configured.empty()) {
    // Interpolation has already turned %% into %, so the file must say %%NAME%% for a variable to
    // be expanded here. This runs before the ~ test, so a variable's value may itself begin with
    // ~.
    std::string expanded = expand_percent_vars(configured);
    if (expanded == "~" || expanded.starts_with("~/")) expanded = platform::path_text(platform::home_folder().string()) + expanded.substr(1);
    // A chosen folder may hold anything of the user's; the copies, which are pruned, live in a
    // folder of their own inside it.
    return std::filesystem::path(platform::os_path(expanded)) / platform::os_path(app_folder_name(app) + "_feedback");
  }
  return platform::local_data_folder() / platform::os_path(app_folder_name(app)) / "feedback";
}

const std::map<std::string, std::string>& TEMPLATES() {
  // The keys must equal the entries of KINDS. The map iterates in its own key order, so the order
  // for display has to come from KINDS.
  static const std::map<std::string, std::string> templates = {
      {"問合せ",
       "＜どの場面ですか＞\n\n\n＜こうなると思っていました＞\n\n\n＜実際はこうなっていました＞\n\n\n＜聞きたいこと＞\n"
       "これを避けるには、どうしたらよいでしょうか。\n"},
      {"要望", "＜どの場面ですか＞\n\n\n＜追加してほしい機能＞\n\n\n＜あると、どう良くなりますか＞\n\n"},
      {"不具合", "＜事象＞\n\n\n＜期待していた結果＞\n\n\n＜実際の結果＞\n\n\n＜再現の手順＞\n1. \n2. \n3. \n"},
  };
  return templates;
}

}  // namespace quarvel::feedback

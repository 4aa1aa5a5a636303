// The feedback component's settings file, feedback.ini: where it is found, its INI dialect (strict
// sections and keys, DEFAULT, continuation lines, %-interpolation), the eighteen settings with their
// alternative names, and the words the settings accept. Pure functions apart from reading the file
// and the environment; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::feedback {

// The component's own version, as reports and the diagnostic entry point name it.
inline constexpr const char* MODULE_NAME = "kelmora-feedback";
inline constexpr const char* MODULE_VERSION = "1.2";

// One reading of feedback.ini: every setting as cleaned text (or its default), the file's path and
// a line that says how the reading went. Values are immutable once built; a new reading makes a new
// record.
struct FeedbackSettings {
  std::string app_name;
  std::string app_version;
  std::string mail_method = "下書き";
  std::string mail_to;
  std::string mail_cc;
  std::string mail_from;
  std::string mail_subject = "[{種別}] {アプリ}{版} {標題}";
  std::string smtp_server;
  std::string smtp_port = "25";
  std::string smtp_security = "なし";
  std::string smtp_user;
  std::string smtp_password;  // used for the SMTP login only; never shown, returned or written
  std::string teams_url;      // the webhook address is a secret of its own; only its host is shown
  std::string teams_format = "自動";
  std::string send_mail = "はい";
  std::string send_teams = "はい";
  std::string save_dir;
  std::string proxy;

  std::filesystem::path path;
  std::string state;
};

// A setting's key, its alternative names in the order they are tried, and its place in the record.
struct SettingName {
  const char* key;
  std::vector<const char*> aliases;
  std::string FeedbackSettings::*field;
};
// The eighteen settings in the order they are read.
const std::vector<SettingName>& SETTINGS();

// The sections that hold settings, searched in this order; others are ignored.
inline constexpr const char* SECTIONS[] = {"settings", "設定", "Settings", "SETTINGS", "feedback", "問合せ"};

// The bounds of one interpolated value: references resolved, and bytes.
inline constexpr std::size_t INI_MAX_REFERENCES = 10000;
inline constexpr std::size_t INI_MAX_VALUE = 65536;

// A parsed INI file of the feedback dialect: section and key names are case-sensitive, values keep
// their raw text (interpolation happens when a value is read).
class IniDocument {
 public:
  // Parses `text`. Throws Failure("IniError") with a description that names the kind of error,
  // the line number and the section and key names, but never a line's text or a value.
  explicit IniDocument(std::string_view text);

  bool has_section(const std::string& section) const;
  // Whether `key` is present in `section` (its own keys or DEFAULT's).
  bool has_option(const std::string& section, const std::string& key) const;
  // The value with %% and %(name)s resolved. Throws Failure("IniError") on a bad or dangling
  // reference, one nested more than 10 deep, more than INI_MAX_REFERENCES references in all or a
  // result longer than INI_MAX_VALUE bytes: references that each name several others multiply at
  // every level, and a file of a few lines could otherwise ask for terabytes.
  std::string get(const std::string& section, const std::string& key) const;

 private:
  std::string interpolate(const std::string& section, const std::string& key, const std::string& raw,
                          int depth, std::size_t& references) const;
  const std::string* raw(const std::string& section, const std::string& key) const;

  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::map<std::string, std::string> defaults_;
};

// feedback.ini beside the executable, else in the data folder, else (not found) beside the
// executable all the same.
std::filesystem::path config_path();

// Reads the settings file at `path` (decoding UTF-8 with or without byte-order mark, else CP932).
// Never throws: every failure leaves the defaults and says so in `state`.
FeedbackSettings read_settings(const std::filesystem::path& path);

// The value cleaning: white space, then double quotes, then single quotes off both ends.
std::string clean_value(std::string_view value);

// The yes/no reading of a value; `fallback` for any other word.
bool as_bool(std::string_view text, bool fallback);
// True when `text` is one of the no-words.
bool is_no_word(std::string_view text);

// "smtp", "eml" or "draft".
std::string mail_method(const FeedbackSettings& settings);
std::string mail_method_label(const std::string& code);

enum class SmtpSecurity { none, implicit_tls, starttls };
SmtpSecurity smtp_security(const FeedbackSettings& settings);

// "card", "adaptive", "text", or "" when the address decides.
std::string teams_format_word(const FeedbackSettings& settings);

// The host part (with a port, if written) of an http or https address; "" for anything else.
std::string host_of(std::string_view url);

// The folder of local copies for the effective application name `app`.
std::filesystem::path save_dir(const FeedbackSettings& settings, const std::string& app);

// The application folder's name under the local data folder.
std::string app_folder_name(const std::string& app);

// Report kinds, body templates and header labels.
inline constexpr const char* KINDS[] = {"問合せ", "要望", "不具合"};
const std::map<std::string, std::string>& TEMPLATES();
struct Label {
  const char* field;
  const char* label;
};
inline constexpr Label LABELS[] = {
    {"app", "【対象アプリ名】"},     {"version", "【バージョン　】"}, {"feature", "【対象機能　　】"},
    {"kind", "【種別　　　　】"}, {"title", "【標題　　　　】"},
};

}  // namespace quarvel::feedback

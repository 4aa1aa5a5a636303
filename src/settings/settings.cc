#include "settings/settings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/ini_file.h"
#include "settings/log.h"

namespace quarvel::settings {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view FOLDERS_COMMENT =
    "; 検索の対象にするフォルダ（画面の［対象フォルダ］から足す・外すと、ここが書き換わります）";

struct IniText {
  bool exists = false;
  bool bom = false;
  std::string text;  // decoded, without the byte-order mark
};

// Reads quarvel.ini as UTF-8. A missing file gives `exists` false and empty text.
IniText load_ini_text() {
  const std::filesystem::path path = ini_path();
  IniText result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return result;
    throw file_error("設定ファイルを開けません（" + path.string() + "）", err);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw file_error("設定ファイルを読めません（" + path.string() + "）", errno);
  result.exists = true;
  result.text = std::move(bytes).str();
  if (result.text.starts_with(BOM)) {
    result.bom = true;
    result.text.erase(0, BOM.size());
  }
  if (!is_valid_utf8(result.text)) {
    throw Failure("FormatError", "設定ファイルを読めません。UTF-8 で保存し直してください（" +
                                     path.string() + "）");
  }
  return result;
}

// Splits a list setting at commas into trimmed, lower-cased, non-blank items.
std::vector<std::string> list_items(std::string_view list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = trim(list.substr(start, comma - start));
    if (!item.empty()) items.push_back(to_lower(item));
    start = comma + 1;
  }
  return items;
}

// The settings are read again on every call, and the page polls: the warnings of one text of the
// file are logged once, and again only after the file has changed.
void log_warnings_once(std::string_view text, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  static std::mutex mu;
  static std::optional<std::size_t> logged;
  // The log's place is part of the key: a different program folder has a log of its own.
  const std::size_t hash = std::hash<std::string_view>{}(text) ^ std::hash<std::string>{}(log_path().string());
  {
    std::lock_guard lock(mu);
    if (logged == hash) return;
    logged = hash;
  }
  for (const std::string& w : warnings) log(w);
}

void clamp(std::int64_t& v, std::int64_t lo, std::int64_t hi) { v = std::clamp(v, lo, hi); }

// Stores one raw value into the field of its key, converting by the field's type; a value that
// cannot be read adds a warning.
void assign(Settings& cfg, const SettingKey& key, const std::string& raw, std::vector<std::string>& warnings) {
  if (auto flag = std::get_if<bool Settings::*>(&key.field)) {
    cfg.*(*flag) = parse_flag(raw);
  } else if (auto number = std::get_if<std::int64_t Settings::*>(&key.field)) {
    std::int64_t v;
    if (parse_number(raw, v)) {
      cfg.*(*number) = v;
    } else {
      warnings.push_back("[ini] " + std::string(key.key) + " = '" + cut_for_log(raw) + "' を読み飛ばしました");
    }
  } else {
    cfg.*std::get<std::string Settings::*>(key.field) = std::string(trim(raw));
  }
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

bool is_comment_line(std::string_view line) {
  std::string_view t = trim(line);
  return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// A header line: optional blanks, "[", one or more characters other than "]", "]", optional blanks.
std::optional<std::string> header_name(std::string_view line) {
  std::string_view t = trim(line);
  if (t.size() < 3 || t.front() != '[' || t.back() != ']') return std::nullopt;
  std::string_view inner = t.substr(1, t.size() - 2);
  if (inner.find(']') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

bool is_folders_header(std::string_view line) {
  auto name = header_name(line);
  return name && to_lower(trim(*name)) == "folders";
}

}  // namespace

std::filesystem::path ini_path() { return platform::program_folder() / "quarvel.ini"; }

bool is_windows() { return platform::is_windows(); }

bool parse_flag(std::string_view value) {
  std::string v = to_lower(trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "はい";
}

bool parse_number(std::string_view value, std::int64_t& out) {
  std::string_view s = trim(value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Any decimal digit counts, so full-width "１０" reads as 10.
    int32_t d = c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER ? -1 : u_charDigitValue(c);
    if (d < 0) return false;
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  out = negative ? -v : v;
  return true;
}

Settings parse_settings(std::string_view text) {
  Settings cfg;
  std::vector<std::string> errors;
  IniFile ini = parse_ini(text, errors);
  std::vector<std::string> warnings;
  for (const std::string& e : errors) warnings.push_back("[ini] 読めません: quarvel.ini " + cut_for_log(e, 300));

  for (std::string_view section : SECTIONS) {
    for (const IniEntry& entry : ini.items(section)) {
      auto key = std::find_if(DEFAULTS.begin(), DEFAULTS.end(),
                              [&](const SettingKey& k) { return k.key == entry.key; });
      if (key != DEFAULTS.end()) assign(cfg, *key, entry.value, warnings);
    }
  }

  for (const IniEntry& entry : ini.items("folders")) {
    std::string_view value = trim(entry.value);
    if (value.empty()) continue;
    cfg.folders.push_back(platform::normalize_path(expand(value)));
  }
  for (std::string& item : list_items(cfg.text_exts)) {
    item.erase(0, item.find_first_not_of('.'));
    cfg.text_exts_set.insert("." + item);
  }
  for (std::string& item : list_items(cfg.exclude_dirs)) cfg.exclude_dirs_set.insert(item);
  cfg.exclude_files_list = list_items(cfg.exclude_files);

  clamp(cfg.max_results, 50, 20000);
  clamp(cfg.page_size, 20, 1000);
  clamp(cfg.snippet_count, 1, 10);
  clamp(cfg.snippet_len, 30, 400);
  cfg.max_mb = std::max<std::int64_t>(cfg.max_mb, 1);
  cfg.max_chars = std::max<std::int64_t>(cfg.max_chars, 10000);
  cfg.office_timeout_sec = std::max<std::int64_t>(cfg.office_timeout_sec, 10);
  cfg.ocr_max_pages = std::max<std::int64_t>(cfg.ocr_max_pages, 0);
  clamp(cfg.auto_update_min, 0, 1440);

  std::string mode = to_lower(trim(cfg.index_mode));
  cfg.index_mode = mode == "trigram" || mode == "3" || mode == "3gram" ? "trigram" : "bigram";
  log_warnings_once(text, warnings);
  return cfg;
}

Settings read_ini() { return parse_settings(load_ini_text().text); }

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  // The Unicode line and paragraph separators break lines for some readers too.
  return text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

platform::FileLock lock_ini() {
  // The folder itself is locked, so no lock file is left beside the settings.
  std::optional<platform::FileLock> lock = platform::FileLock::acquire(platform::program_folder(), 10);
  if (!lock) {
    throw Failure("FileError", "設定ファイルをほかの処理が書き換えているため、変えられませんでした。もう一度どうぞ");
  }
  return std::move(*lock);
}

void write_folders(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (has_control_char(f)) {
      throw Failure("FormatError", "改行などの制御文字を含むフォルダは設定ファイルに書けません");
    }
  }
  IniText ini = load_ini_text();
  if (!ini.exists) ini.bom = true;
  const std::string_view eol =
      ini.text.empty() || ini.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  std::vector<std::string> lines;
  for (std::string_view line : split_lines(ini.text)) lines.emplace_back(line);

  std::vector<std::string> entries;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "%02zu", i + 1);
    entries.push_back(std::string(key) + " = " + folders[i]);
  }

  auto header = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return is_folders_header(l); });
  std::vector<std::string> out;
  if (header == lines.end()) {
    out = lines;
    if (!out.empty() && !is_blank(out.back())) out.emplace_back();
    out.emplace_back("[folders]");
    out.emplace_back(FOLDERS_COMMENT);
    out.insert(out.end(), entries.begin(), entries.end());
  } else {
    out.assign(lines.begin(), header);
    // The program reads only a section named exactly "folders"; a header written in other letter
    // case would hide the entries written here, so it is written the way it is read.
    out.emplace_back(*header_name(*header) == "folders" ? *header : "[folders]");
    auto body = header + 1;
    auto body_end = std::find_if(body, lines.end(),
                                 [](const std::string& l) { return header_name(l).has_value(); });
    auto kept_end = std::find_if(body, body_end, [](const std::string& l) {
      return !is_blank(l) && !is_comment_line(l);
    });
    while (kept_end != body && is_blank(*(kept_end - 1))) --kept_end;
    out.insert(out.end(), body, kept_end);
    out.insert(out.end(), entries.begin(), entries.end());
    if (body_end != lines.end()) out.emplace_back();
    // A second "folders" section later in the file would be merged into the list when reading,
    // bringing back folders the user removed: only its comments and blank lines stay.
    bool in_later_folders = false;
    for (auto it = body_end; it != lines.end(); ++it) {
      if (header_name(*it)) in_later_folders = is_folders_header(*it);
      if (in_later_folders && !header_name(*it) && !is_blank(*it) && !is_comment_line(*it)) {
        continue;
      }
      out.push_back(*it);
    }
  }

  std::string text = ini.bom ? std::string(BOM) : std::string();
  for (const std::string& line : out) {
    text += line;
    text += eol;
  }
  platform::write_file_atomically(ini_path(), text);
}

std::filesystem::path index_db_path(const Settings& cfg) {
  std::filesystem::path folder =
      cfg.index_dir.empty() ? platform::program_folder() : platform::os_path(expand(cfg.index_dir));
  std::error_code ec;
  folder = std::filesystem::absolute(folder, ec);
  if (ec) {
    throw Failure("FileError", "索引のフォルダを作れません（" + folder.string() + "）: " +
                                   system_message(ec.value()));
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    try {
      platform::create_private_folders(folder);
    } catch (const Failure& f) {
      throw Failure("FileError", "索引のフォルダを作れません（" + folder.string() + "）: " + f.what());
    }
  }
  return folder / "quarvel.db";
}

std::filesystem::path index_db_path() { return index_db_path(read_ini()); }

std::string expand(std::string_view p) {
  std::string_view s = trim(p);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return platform::expand_references(s);
}

}  // namespace quarvel::settings

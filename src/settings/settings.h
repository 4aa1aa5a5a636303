// The settings file quarvel.ini: reading it into a fresh Settings record, rewriting its folders
// section, and the place of the index file. Every function reads the file anew and holds no state,
// so it is safe from any thread; write_folders callers make sure no index run is going on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/lock.h"

namespace quarvel::settings {

// One value per settings key, after reading, bounds and normalisation; defaults as initialisers.
// Plus the registered folders and the sets derived from the list settings.
struct Settings {
  std::string window_width = "90%";
  std::string window_height = "90%";
  std::string index_dir;
  std::string text_exts =
      ".txt,.md,.markdown,.csv,.tsv,.log,.ini,.cfg,.conf,.json,.xml,.yaml,.yml,.html,.htm,.css,"
      ".js,.ts,.py,.pyw,.bat,.cmd,.ps1,.vbs,.bas,.cls,.frm,.sql,.java,.c,.h,.cpp,.cs,.sh,.eml";
  bool office = true;
  bool pdf = true;
  bool legacy_office = true;
  std::string exclude_dirs =
      "node_modules,.git,.svn,__pycache__,$RECYCLE.BIN,System Volume Information,WebView2,"
      "_internal,build,dist,snapshots";
  std::string exclude_files = "~$*,*.tmp,Thumbs.db,desktop.ini";
  bool skip_hidden = true;
  std::int64_t max_mb = 50;
  std::int64_t pdf_max_pages = 500;
  std::int64_t max_chars = 200000;
  std::int64_t office_timeout_sec = 60;
  bool ocr = true;
  bool ocr_images = false;
  std::int64_t ocr_max_pages = 50;
  bool update_on_start = true;
  std::int64_t auto_update_min = 60;
  bool live_update = true;
  std::string index_mode = "bigram";
  std::int64_t max_results = 1000;
  std::int64_t page_size = 100;
  std::int64_t snippet_count = 3;
  std::int64_t snippet_len = 90;
  std::int64_t preview_max_chars = 300000;
  bool search_as_you_type = true;
  std::string editor;

  std::vector<std::string> folders;          // registered folders, in file order
  std::set<std::string> text_exts_set;       // ".txt", lower-case, one leading dot
  std::set<std::string> exclude_dirs_set;    // folder names, lower-case
  std::vector<std::string> exclude_files_list;  // file-name patterns, lower-case, in order
};

// A settings key and the field that holds it; the field's type is the key's type (flag, number,
// text) and its initialiser in Settings the default.
struct SettingKey {
  std::string_view key;
  std::variant<bool Settings::*, std::int64_t Settings::*, std::string Settings::*> field;
};

// Every settings key, in order.
inline const std::array<SettingKey, 28> DEFAULTS = {{
    {"window_width", &Settings::window_width},
    {"window_height", &Settings::window_height},
    {"index_dir", &Settings::index_dir},
    {"text_exts", &Settings::text_exts},
    {"office", &Settings::office},
    {"pdf", &Settings::pdf},
    {"legacy_office", &Settings::legacy_office},
    {"exclude_dirs", &Settings::exclude_dirs},
    {"exclude_files", &Settings::exclude_files},
    {"skip_hidden", &Settings::skip_hidden},
    {"max_mb", &Settings::max_mb},
    {"pdf_max_pages", &Settings::pdf_max_pages},
    {"max_chars", &Settings::max_chars},
    {"office_timeout_sec", &Settings::office_timeout_sec},
    {"ocr", &Settings::ocr},
    {"ocr_images", &Settings::ocr_images},
    {"ocr_max_pages", &Settings::ocr_max_pages},
    {"update_on_start", &Settings::update_on_start},
    {"auto_update_min", &Settings::auto_update_min},
    {"live_update", &Settings::live_update},
    {"index_mode", &Settings::index_mode},
    {"max_results", &Settings::max_results},
    {"page_size", &Settings::page_size},
    {"snippet_count", &Settings::snippet_count},
    {"snippet_len", &Settings::snippet_len},
    {"preview_max_chars", &Settings::preview_max_chars},
    {"search_as_you_type", &Settings::search_as_you_type},
    {"editor", &Settings::editor},
}};

// The sections that hold settings keys, read in this order (a later one wins).
inline constexpr std::array<std::string_view, 3> SECTIONS = {"window", "index", "search"};

// program folder/quarvel.ini
std::filesystem::path ini_path();

// Reads quarvel.ini into a fresh record. Bad values and unparsable lines are logged and skipped;
// throws FormatError only when the file is not UTF-8, FileError when it cannot be read.
Settings read_ini();

// Parses settings text (already decoded) into a record, logging what it skips. read_ini's core.
Settings parse_settings(std::string_view text);

// Rewrites the folders section of quarvel.ini with `folders` (the complete new list), keeping every
// other line. A folder text with a control character (a line break would start a line of its own)
// is refused with FormatError before anything is written. Throws FormatError or FileError. Callers
// hold lock_ini() from the reading of the list they change until this returns.
void write_folders(const std::vector<std::string>& folders);

// Whether a text holds a control character (line breaks, tab, NUL, DEL and the like).
bool has_control_char(std::string_view text);

// The settings file's writer lock, held across processes for a read-change-write of quarvel.ini
// so that no change of another process is lost. Waits up to 10 seconds; throws FileError.
platform::FileLock lock_ini();

// Full path of quarvel.db under `cfg` (or the settings read now); creates its folder. Throws
// FileError when the folder cannot be created.
std::filesystem::path index_db_path(const Settings& cfg);
std::filesystem::path index_db_path();

// The path text with blanks and surrounding double quotes removed, a leading "~" and environment
// variables (%NAME%, $NAME, ${NAME}) expanded. Variables that are not set stay as written.
std::string expand(std::string_view p);

// True when the program runs on Windows.
bool is_windows();

// Value readers shared with other INI files of the program.
bool parse_flag(std::string_view value);
// A whole decimal number with optional sign (full-width digits count); false when it is not one.
// Values beyond the 64-bit range saturate.
bool parse_number(std::string_view value, std::int64_t& out);

}  // namespace quarvel::settings

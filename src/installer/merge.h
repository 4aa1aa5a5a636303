// Adding the settings keys that a new version ships to the user's own settings file, line by line,
// without changing any line the user has. Pure file work; safe from any thread for distinct files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::installer {

// Adds to `user_ini` every key of the sections `sections` (lower case, in order) that `dist_ini`
// has and `user_ini` lacks, each with the comment lines above it in `dist_ini`. Before writing it
// copies `user_ini` to its name + ".bak_" + the local time. Returns the added keys as
// "section.key" in the order they were added; empty when nothing was missing (then nothing is
// written). Throws Failure when a file cannot be read, is not UTF-8, or cannot be backed up or
// written; the user's file is unchanged unless writing itself failed.
std::vector<std::string> merge_new_keys(const std::filesystem::path& dist_ini, const std::filesystem::path& user_ini,
                                        const std::vector<std::string>& sections);

// Copies `from` over `to` with its permissions and modification time. Throws
// std::filesystem::filesystem_error.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

namespace detail {

// A settings file as the merge sees it.
struct IniLines {
  std::vector<std::string> lines;  // without line-break characters
  bool bom = false;
  bool crlf = false;
  bool final_newline = false;
};

// Splits decoded text into lines at every line break that Unicode text knows (LF, CR LF, CR, VT,
// FF, FS, GS, RS, NEL, LS, PS).
IniLines split_ini_lines(std::string_view text);

// The lower-cased, trimmed name of a section header line, or "" for any other line.
std::string section_name(std::string_view line);
// The lower-cased, trimmed key of a key line, or "" for any other line.
std::string key_name(std::string_view line);

}  // namespace detail
}  // namespace quarvel::installer

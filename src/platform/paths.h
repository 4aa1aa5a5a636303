// Where the program lives and how paths are written on this system. OS-neutral contract; the
// implementation for each system lives in its own folder. All functions are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// The folder of the running executable, or the folder named by the environment variable
// QUARVEL_HOME when it is set and not empty (tests and command-line profiles use it).
std::filesystem::path program_folder();

// Absolute path of the running executable.
std::filesystem::path executable_path();

// The folder of the shipped data files: `_internal` in the program folder when it exists, else the
// program folder itself.
std::filesystem::path data_folder();

// The same rule for any folder: its `_internal` when that exists, else the folder itself.
std::filesystem::path data_folder_beside(const std::filesystem::path& folder);

// The user's home folder.
std::filesystem::path home_folder();

// The user's documents folder as the desktop names it (on Linux the XDG documents folder, in the
// user's language), else "Documents" in the home folder when that exists, else the home folder.
std::filesystem::path documents_folder();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_value(const std::string& name);

// `text` with environment references expanded: "~" or "~/" at the start for the home folder, and
// %NAME%, ${NAME} and $NAME. A variable that is not set stays as written.
std::string expand_references(std::string_view text);

// A path written the way this system writes it: separators unified and repeated ones collapsed,
// "." and ".." folded, no trailing separator except on the root. Nothing else changes.
std::string normalize_path(std::string_view path);

// True when the program runs on Windows.
bool is_windows();

}  // namespace quarvel::platform

namespace quarvel::platform {

// Path text: the program keeps every path as valid UTF-8 text. A name on disk that is not valid
// UTF-8 (Linux allows any bytes) is written reversibly: each such byte becomes the character
// U+EF00 + byte, and characters U+EF80..U+EFFF already in a name are written as their escaped
// UTF-8 bytes, so os_path(path_text(p)) == p for every p.
std::string path_text(const std::string& os_bytes);
std::string os_path(std::string_view text);

// A readable form of a name for people and for search: the name itself when it is valid UTF-8;
// otherwise its bytes decoded as code page 932 (names written by Japanese Windows) when they are
// valid there, else UTF-8 with U+FFFD for what is broken.
std::string readable_name(std::string_view text);

// The form in which two paths are compared to decide whether they are the same file. On Linux
// that is the path itself: names that differ only in letter case are different files.
std::string path_key(std::string_view path);

}  // namespace quarvel::platform

// Where the program lives and how paths are written on this system. OS-neutral contract; the
// implementation for each system lives in its own folder. All functions are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

// The program's command-line arguments after its own name, as UTF-8 path text: `argv` as given on
// Linux; on Windows, whose `argv` is in the system's code page, the wide command line itself.
std::vector<std::string> program_arguments(int argc, char** argv);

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

// Sets the environment variable `name` of this process to `value`, or removes it when nothing,
// for this process and the programs it starts. Not safe while another thread reads or sets one.
void set_env_value(const std::string& name, const std::optional<std::string>& value);

// `text` with environment references expanded: "~" or "~/" at the start for the home folder, and
// %NAME%, ${NAME} and $NAME. A variable that is not set stays as written.
std::string expand_references(std::string_view text);

// A path written the way this system writes it: separators unified and repeated ones collapsed,
// "." and ".." folded, no trailing separator except on the root. Nothing else changes. On Windows
// the separator is a backslash, and a drive ("C:" and a backslash) or a share (two backslashes,
// server, share) is the root.
std::string normalize_path(std::string_view path);

// True when the program runs on Windows.
bool is_windows();

// The file name of the program called `name` on this system: the name itself on Linux, the name
// with ".exe" on Windows.
std::string program_file_name(std::string_view name);

}  // namespace quarvel::platform

namespace quarvel::platform {

// Path text: the program keeps every path as valid UTF-8 text. A name on disk that is not valid
// UTF-8 (Linux allows any bytes) is written reversibly: each such byte becomes the character
// U+EF00 + byte, and characters U+EF80..U+EFFF already in a name are written as their escaped
// UTF-8 bytes, so os_path(path_text(p)) == p for every p. `os_bytes` is what a path's string()
// gives: the name's bytes on Linux, UTF-8 on Windows (whose names are UTF-16 and always convert).
// os_path gives the path to hand to the file system: every std::filesystem::path made from path
// text must be made by it, because on Windows a path made from a plain string reads the bytes in
// the system's code page, not as UTF-8.
std::string path_text(const std::string& os_bytes);
std::filesystem::path os_path(std::string_view text);

// A readable form of a name for people and for search: the name itself when it is valid UTF-8;
// otherwise its bytes decoded as code page 932 (names written by Japanese Windows) when they are
// valid there, else UTF-8 with U+FFFD for what is broken.
std::string readable_name(std::string_view text);

// The form in which two paths are compared to decide whether they are the same file. On Linux
// that is the path itself: names that differ only in letter case are different files. On Windows
// letter case does not count and the slash and the backslash are the same separator.
std::string path_key(std::string_view path);

// The separator of normalised path text: "/" on Linux, "\" on Windows.
char path_separator();

// Whether `path` lies strictly inside `folder` (both normalised path text), compared by path_key.
bool path_under(std::string_view path, std::string_view folder);

// The SQLite collation under which stored paths are unique: "BINARY" on Linux, "NOCASE" on
// Windows, matching path_key for the letters SQLite folds.
const char* path_collation();

}  // namespace quarvel::platform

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

// The folder of the shipped data files: `_internal` in the program folder when it exists, else the
// program folder itself.
std::filesystem::path data_folder();

// The user's home folder.
std::filesystem::path home_folder();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_value(const std::string& name);

// A path written the way this system writes it: separators unified and repeated ones collapsed,
// "." and ".." folded, no trailing separator except on the root. Nothing else changes.
std::string normalize_path(std::string_view path);

// True when the program runs on Windows.
bool is_windows();

}  // namespace quarvel::platform

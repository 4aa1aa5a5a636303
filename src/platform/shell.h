// Handing files to other programs: opening a path with the desktop's default program and starting
// a program with arguments. Safe from any thread; nothing here waits for the started program.
#pragma once

#include <string>
#include <vector>

namespace quarvel::platform {

// Opens a file or folder (path text) with its default program. Returns "" on success, else a
// Japanese message. Returns after at most about 10 seconds even when the desktop hangs.
std::string shell_open(const std::string& path);

// Starts `program` with `args` (an argument vector, never a shell command line) without waiting.
// Returns "" on success, else a Japanese message.
std::string start_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace quarvel::platform

// Starting programs on Windows without a shell: the command line is built from an argument vector
// with the C runtime's quoting rules, and the program file is found before it is started, so the
// current folder is never searched. Shared by shell.cc. Windows only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace quarvel::platform {

// How long a freshly started program is watched: one that ends with an error within this time
// could not open what it was given.
inline constexpr auto GRACE = std::chrono::milliseconds(1500);

// Starts `argv` (path text; the first is the program, found on PATH when it names no folder) in
// `workdir` (path text; "" for this process's). The process handle, or nothing with `error` set to
// a Japanese message. Batch files are refused: the command interpreter would read their arguments
// with rules of its own.
std::optional<Handle> spawn(const std::vector<std::string>& argv, const std::string& workdir, std::string& error);

// The exit code once the process has ended within `limit`, nothing while it still runs.
std::optional<DWORD> wait_child(const Handle& process, std::chrono::milliseconds limit);

}  // namespace quarvel::platform

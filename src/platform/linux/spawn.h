// Starting programs without a shell and watching them for a moment: shared by the program's own
// starts (shell.cc) and the desktop module's openers. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {

// How long a freshly started program is watched: one that ends with an error within this time
// could not open what it was given (a program that fails to start, a viewer that rejects the file).
inline constexpr auto GRACE = std::chrono::milliseconds(1500);

// How a watched child ended, or nothing while it still runs.
struct Ended {
  bool exited_ok = false;
  std::string how;  // "終了コード N" or "シグナル N"
};

// Waits up to `limit` for child `pid`. A child that outlives it is reaped in the background, so no
// zombie stays behind and nothing waits for the program itself.
std::optional<Ended> watch_child(pid_t pid, std::chrono::milliseconds limit);

// Starts `argv` without a shell. Fails (-1, with `error` set) when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, std::string& error);

}  // namespace quarvel::platform

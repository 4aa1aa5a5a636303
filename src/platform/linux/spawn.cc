/*
 * Starts a child process and watches its first moments. spawn returns the pid, which watch_child
 * then polls until the child ends or the limit passes; a child still running is left to a
 * background thread that collects its exit status.
 */
#include "platform/linux/spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "common/failure.h"

extern char** environ;

namespace quarvel::platform {

std::optional<Ended> watch_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leads to the next 25 ms sleep; a limit of 1500
    // ms allows about 60 checks. The deadline is tested after this call, so even a zero limit
    // checks once.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return Ended{WEXITSTATUS(status) == 0, "終了コード " + std::to_string(WEXITSTATUS(status))};
      return Ended{false, "シグナル " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)};
    }
    if (done < 0 && errno != EINTR) return Ended{true, ""};  // not ours to wait for: assume it runs
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& argv, std::string& error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number directly and leaves errno out of it.
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    error = "起動できません（" + argv[0] + "）: " + system_message(rc);
    return -1;
  }
  return pid;
}

}  // namespace quarvel::platform

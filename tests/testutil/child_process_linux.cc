/*
 * Starts the program with posix_spawn and collects it with waitpid; handle_ holds its process id
 * from a successful start until wait() has reaped it.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "testutil/child_process.h"

extern char** environ;

namespace quarvel::testutil {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ) == 0) handle_ = pid;
}

ChildProcess::~ChildProcess() {
  if (started()) kill();
}

int ChildProcess::kill() {
  // A program that has already ended stays a zombie until reaped, so its id is still its own and
  // wait() returns its real exit code.
  if (!started()) return -1;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  return wait();
}

int ChildProcess::wait() {
  if (!started()) return -1;
  int status = 0;
  waitpid(static_cast<pid_t>(handle_), &status, 0);
  // Once reaped, the id may go to another process; forgetting it keeps a later kill() from hitting
  // that one.
  handle_ = -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? KILLED : 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace quarvel::testutil

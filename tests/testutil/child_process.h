// A program a test starts and may kill the way the system kills a process (no chance to clean up),
// on Linux and on Windows alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::testutil {

class ChildProcess {
 public:
  // Starts `argv` (path text; the first is the program file), its output going where the test's goes.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return handle_ != -1; }
  // Kills the program at once and returns how it ended: KILLED when the kill ended it, else the
  // exit code it had already ended with.
  int kill();
  // Waits for the program's end and returns its exit code (KILLED when it was killed).
  int wait();

  static constexpr int KILLED = 137;

 private:
  std::intptr_t handle_ = -1;  // the process id on Linux, the process handle on Windows
};

}  // namespace quarvel::testutil

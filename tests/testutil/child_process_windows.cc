/*
 * Starts the program with platform::spawn and keeps its raw process handle in handle_ until wait()
 * takes it back.
 */
#include "testutil/child_process.h"

#include <gtest/gtest.h>

#include "platform/windows/spawn.h"

namespace quarvel::testutil {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::string error;
  std::optional<platform::Handle> process = platform::spawn(argv, "", error);
  if (process) {
    handle_ = reinterpret_cast<std::intptr_t>(process->release());
  } else {
    // A failed start fails the test, and handle_ stays -1, so kill() and wait() return -1.
    ADD_FAILURE() << error;
  }
}

ChildProcess::~ChildProcess() {
  if (started()) kill();
}

int ChildProcess::kill() {
  if (!started()) return -1;
  // KILLED becomes the exit code that wait() reads. If the program has already ended, the call
  // changes nothing and its own code is returned.
  TerminateProcess(reinterpret_cast<HANDLE>(handle_), KILLED);
  return wait();
}

int ChildProcess::wait() {
  if (!started()) return -1;
  const platform::Handle process(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace quarvel::testutil

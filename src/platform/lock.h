// Advisory locks between processes: the window, the loopback server and command-line commands are
// separate processes over one program folder, and some changes must be made by one of them at a
// time. A lock is held for as long as its FileLock object lives. Safe from any thread; a FileLock is
// owned by one thread at a time but may move between threads.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>

namespace quarvel::platform {

class FileLock {
 public:
  // Takes the exclusive lock on `target` without waiting: a lock file (created readable and
  // writable by the user only when missing), or a folder. Nothing when another holder has it,
  // also one in this process. The system lets go when the holder's process ends.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& target);
  // The same, waiting up to `timeout_sec` for the holder to let go.
  static std::optional<FileLock> acquire(const std::filesystem::path& target, double timeout_sec);
  // Whether some holder has the lock on `target` right now (a lock file that does not exist is
  // held by nobody). Never creates anything.
  static bool held(const std::filesystem::path& target);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // the system's handle widened to an integer (a descriptor on Linux)
};

}  // namespace quarvel::platform

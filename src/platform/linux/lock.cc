#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quarvel::platform {
namespace {

// flock locks belong to the open file description, so two opens in one process exclude each other
// just as two processes do, and the kernel lets go when the holder dies.
int open_target(const std::filesystem::path& target, bool create) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    return ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& target) {
  return acquire(target, 0);
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& target, double timeout_sec) {
  const int fd = open_target(target, true);
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FileLock(fd);
}

bool FileLock::held(const std::filesystem::path& target) {
  const int fd = open_target(target, false);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // closing lets go of the probe's own lock
  return !free;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace quarvel::platform

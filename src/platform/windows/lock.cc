// Locks through LockFileEx: a lock belongs to the handle, so two opens in one process exclude each
// other as two processes do, and the system lets go when the holder's process ends. A folder cannot
// carry such a lock itself; its lock lives in a file of the user's private temporary folder named
// after the folder's path key.
#include "platform/lock.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

// The file that carries the lock of `target`.
std::filesystem::path lock_file_of(const std::filesystem::path& target) {
  std::error_code ec;
  if (!std::filesystem::is_directory(target, ec)) return target;
  const std::string key = path_key(normalize_path(narrow(std::filesystem::absolute(target, ec).wstring())));
  // FNV-1a: a short, stable name for the key.
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(hash));
  try {
    return private_temp_folder("kelmora-locks") / name;
  } catch (const std::exception&) {
    return {};
  }
}

HANDLE open_target(const std::filesystem::path& target, bool create) {
  const std::filesystem::path file = lock_file_of(target);
  if (file.empty()) return INVALID_HANDLE_VALUE;
  PrivateSecurity security;
  return CreateFileW(wide_path(narrow(file.wstring())).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, create ? security.get() : nullptr,
                     create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

bool lock(HANDLE h) {
  OVERLAPPED at{};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& target) { return acquire(target, 0); }

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& target, double timeout_sec) {
  HANDLE h = open_target(target, true);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (!lock(h)) {
    if (GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

bool FileLock::held(const std::filesystem::path& target) {
  HANDLE h = open_target(target, false);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool free = lock(h);
  CloseHandle(h);  // closing lets go of the probe's own lock
  return !free;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace quarvel::platform

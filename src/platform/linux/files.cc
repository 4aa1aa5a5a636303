/*
 * Writes, creates, renames and checks files and folders, with private permissions where the
 * contents belong to one user. Atomic replacement goes through a temporary file and a rename,
 * while the simpler writers work on the target directly. Failures are reported by exception, by
 * return value or not at all, depending on the function, so callers must know which one they use.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/failure.h"
#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// A write may take only part of the bytes, so the loop goes on with the rest. On false, errno is
// still that of the failed write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The new contents go to a file beside the target, such as "a.txt.tmp-123", because rename cannot
// cross file systems. Until the rename succeeds, the target keeps its old contents.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool shared) {
  std::filesystem::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid());
  // Keep the permissions of the file being replaced; a new shared file gets 0666 less the umask.
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  mode_t mode = replacing ? (old.st_mode & 07777) : shared ? 0666 : 0600;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw file_error("書き込めません（" + target.string() + "）", errno);
  // Synced before the rename, so that after a crash the target's name does not stand for data that
  // had not reached the disk.
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved now, because close and unlink may overwrite errno.
  int err = errno;
  // A failed close also counts as a failed write, but an earlier error is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw file_error("書き込めません（" + target.string() + "）", err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    throw file_error("書き込めません（" + target.string() + "）", err);
  }
}

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) noexcept {
  return std::fopen(path.c_str(), mode);
}

// O_EXCL leaves anything already under the name untouched, and the caller is not told whether a
// file was created.
void create_private_file(const std::filesystem::path& target) noexcept {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Overwrites in place, so a failure can leave a partial file. The 0600 applies only when the file
// is new.
bool write_private_file(const std::filesystem::path& target, std::string_view bytes) noexcept {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  // close() stands first so that it runs even when the write failed.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Any one execute bit is enough: 0744 & 0111 is 0100, while 0644 gives 0.
bool is_executable_file(const std::filesystem::path& target) noexcept {
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// lstat does not follow a link, so a link to one's own folder gives false.
bool is_own_real_folder(const std::filesystem::path& target) noexcept {
  struct stat st {};
  return ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Tries each prefix in turn, for "/a/b" that is "/", "/a" and "/a/b"; existing ones keep their
// permissions.
void create_private_folders(const std::filesystem::path& target) {
  std::filesystem::path done;
  for (const std::filesystem::path& part : target) {
    done /= part;
    if (::mkdir(done.c_str(), 0700) != 0 && errno != EEXIST) {
      throw file_error("フォルダを作れません（" + done.string() + "）", errno);
    }
  }
}

bool append_to_file(const std::filesystem::path& target, std::string_view bytes) noexcept {
  // The log holds searched words and file names: the user's own.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Returns 0 or the errno, EEXIST when `to` is taken. The kernel checks and renames in one step,
// leaving no gap between them.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::filesystem::path new_private_temp_folder(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in the string itself, which is then the result; an empty path means
  // failure.
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// The name is fixed per user, such as "/tmp/name-1000", so later calls find the same folder again.
std::filesystem::path private_temp_folder(const std::string& name) {
  std::filesystem::path root = "/tmp";
  if (auto tmp = env_value("TMPDIR"); tmp && !tmp->empty() && std::filesystem::path(*tmp).is_absolute()) root = *tmp;
  const std::filesystem::path folder = root / (name + "-" + std::to_string(::getuid()));
  // An existing folder is accepted here because its type, owner and mode are checked below; mode
  // 0750 fails, as 0750 & 077 is 050.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw file_error("一時フォルダを作れません（" + folder.string() + "）", errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throw file_error("一時フォルダを開けません（" + folder.string() + "）", errno);
  // Another user could have put a folder or a link there first; what is in it must be our own.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw file_error("一時フォルダがほかの人のものです（" + folder.string() + "）", EPERM);
  }
  return folder;
}

}  // namespace quarvel::platform

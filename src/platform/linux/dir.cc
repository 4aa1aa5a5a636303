/*
 * Lists folders, opens files and reads file details for paths below a root folder, without
 * following symbolic links on the way down from it. A path becomes an open descriptor for its
 * parent folder plus a last name, and the later calls work relative to that descriptor, so a
 * folder swapped for a link in the meantime cannot redirect them. Listing and stat hand errno back
 * in their result, while opening a file throws.
 */
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/failure.h"
#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // The source is set to -1 so that two objects do not close the same descriptor.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

struct Parent {
  Fd dir;
  std::string name;
};

// The folder that holds `path` below `root`, opened from `root` one component at a time with
// O_NOFOLLOW, and the last component's name. The root itself is opened as the user registered it.
// On failure the descriptor is -1 and errno tells why.
Parent open_parent_beneath(const std::string& root, const std::string& path) {
  // Trailing slashes go first, so "/a/" and "/a" are the same root; "/" itself stays.
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string rest;
  if (path == base) {
    // The character after the base must be a slash: with root "/a", the path "/ab/c" shares the
    // prefix but is refused with EXDEV.
    rest.clear();
  } else if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
             (base == "/" || path[base.size()] == '/')) {
    rest = path.substr(base == "/" ? 1 : base.size() + 1);
  } else {
    errno = EXDEV;
    return {Fd(-1), std::string()};
  }
  Fd dir(::open(os_path(base).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return {Fd(-1), std::string()};
  std::vector<std::string> parts;
  // Empty components are dropped, so "x//y" gives "x" and "y", and an empty rest gives no parts.
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) parts.push_back(os_path(std::string_view(rest).substr(i, j - i)).string());
    i = j + 1;
  }
  // The path is the root itself: "." lets callers use the same openat and fstatat calls as for
  // anything below it.
  if (parts.empty()) return {std::move(dir), std::string(".")};
  // ".." would climb out of the root, so the components are checked before the first one is
  // opened.
  for (const std::string& p : parts) {
    if (p == "." || p == "..") {
      errno = EINVAL;
      return {Fd(-1), std::string()};
    }
  }
  // Stops before the last component, which the caller opens or examines with flags of its own.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Fd next(::openat(dir.fd, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return {Fd(-1), std::string()};
    struct stat st {};
    // O_PATH with O_NOFOLLOW may hand back the link itself instead of failing.
    if (::fstat(next.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ELOOP;
      return {Fd(-1), std::string()};
    }
    dir = std::move(next);
  }
  return {std::move(dir), parts.back()};
}

}  // namespace

Listing list_dir(const std::string& folder) { return list_dir_beneath(folder, folder); }

Listing list_dir_beneath(const std::string& root, const std::string& folder) {
  Listing listing;
  auto [parent, name] = open_parent_beneath(root, folder);
  if (parent.fd < 0) {
    listing.error = errno;
    return listing;
  }
  // The folder is opened anew for reading, because an O_PATH descriptor cannot be used to read
  // entries.
  Fd self(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (self.fd < 0) {
    listing.error = errno;
    return listing;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(self.fd), ::closedir);
  if (!dir) {
    listing.error = errno;
    return listing;
  }
  // The DIR stream now owns the descriptor and closedir closes it; without the release it would be
  // closed twice.
  self.release();
  const int fd = ::dirfd(dir.get());
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string entry_name = e->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, for example one deleted since readdir returned it, is left
    // out and the listing goes on. Links are described as themselves, so a link to a folder has
    // is_dir false.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry entry;
    entry.is_dir = S_ISDIR(st.st_mode);
    if (!entry.is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;  // devices, pipes
    entry.size = st.st_size;
    // Seconds with a fraction: 100 s and 500000000 ns give 100.5.
    entry.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (entry_name[0] == '.') entry.attrs |= FA_HIDDEN;
    if (S_ISLNK(st.st_mode)) entry.attrs |= FA_REPARSE;
    entry.name = path_text(entry_name);
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

OpenFile::~OpenFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Names the open descriptor, so the path reaches the same file even after a rename. It holds only
// while this object keeps the descriptor open.
std::string OpenFile::path() const { return "/proc/self/fd/" + std::to_string(handle_); }

std::int64_t OpenFile::size() const {
  struct stat st {};
  return ::fstat(static_cast<int>(handle_), &st) == 0 ? st.st_size : 0;
}

// Throws unless the last component is a regular file reached without a link below the root; the
// returned object owns the descriptor.
OpenFile open_file_beneath(const std::string& root, const std::string& path) {
  auto [parent, name] = open_parent_beneath(root, path);
  if (parent.fd < 0) {
    const int err = errno;
    // A link in the middle of the path shows up as ENOTDIR from openat or as ELOOP from the folder
    // check.
    if (err == ELOOP || err == ENOTDIR) {
      throw Failure("FileError", "途中のフォルダがリンクに置き換わっていたので読みません");
    }
    throw file_error("ファイルを開けません", err);
  }
  // Non-blocking, so that a pipe put in the file's place cannot hold the run in open().
  Fd fd(::openat(parent.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw Failure("FileError", "リンクに置き換わっていたので読みません");
    throw file_error("ファイルを開けません", err);
  }
  struct stat st {};
  // The type is read from the open descriptor, not the path, so the file checked is the file that
  // will be read.
  if (::fstat(fd.fd, &st) != 0) throw file_error("ファイルを開けません", errno);
  if (!S_ISREG(st.st_mode)) {
    throw Failure("FileError", "普通のファイルではないので読みません（パイプや装置など）");
  }
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenFile(fd.release());
}

PathState stat_beneath(const std::string& root, const std::string& path) {
  PathState state;
  auto [parent, name] = open_parent_beneath(root, path);
  if (parent.fd < 0) {
    state.error = errno;
    return state;
  }
  struct stat st {};
  if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    state.error = errno;
    return state;
  }
  // Taken from the path as given, since `name` is "." for the root. Without a slash, rfind gives
  // npos, and npos + 1 wraps to 0, which keeps the whole text.
  const std::string leaf(std::string_view(path).substr(path.rfind('/') + 1));
  state.entry.name = leaf;
  state.entry.is_dir = S_ISDIR(st.st_mode);
  state.special = !state.entry.is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
  state.entry.size = st.st_size;
  state.entry.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  if (!leaf.empty() && leaf[0] == '.') state.entry.attrs |= FA_HIDDEN;
  if (S_ISLNK(st.st_mode)) state.entry.attrs |= FA_REPARSE;
  return state;
}

// Follows links, unlike the functions above: the device is that of the link's target.
std::optional<std::uint64_t> device_of(const std::string& path) {
  struct stat st {};
  if (::stat(os_path(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace quarvel::platform

#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/paths.h"

namespace quarvel::platform {

Listing list_dir(const std::string& folder) {
  Listing listing;
  const std::string os_folder = os_path(folder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(os_folder.c_str()), ::closedir);
  if (!dir) {
    listing.error = errno;
    return listing;
  }
  const int fd = ::dirfd(dir.get());
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry entry;
    entry.is_dir = S_ISDIR(st.st_mode);
    if (!entry.is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;  // devices, pipes
    entry.size = st.st_size;
    entry.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (name[0] == '.') entry.attrs |= FA_HIDDEN;
    if (S_ISLNK(st.st_mode)) entry.attrs |= FA_REPARSE;
    entry.name = path_text(name);
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace quarvel::platform

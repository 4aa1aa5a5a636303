// Listing a folder without following links, with each entry's metadata mapped onto the file
// attribute bits the scan understands. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {

// File attribute bits, with the values Windows gives them. On Linux a name that begins with "."
// is hidden and a symbolic link is a reparse point; there are no system or cloud bits. On Windows
// they are the file's own attributes.
inline constexpr std::uint32_t FA_HIDDEN = 2;
inline constexpr std::uint32_t FA_SYSTEM = 4;
inline constexpr std::uint32_t FA_REPARSE = 1024;
inline constexpr std::uint32_t FA_OFFLINE = 4096;
inline constexpr std::uint32_t FA_RECALL_ON_OPEN = 262144;
inline constexpr std::uint32_t FA_RECALL_ON_DATA_ACCESS = 4194304;
inline constexpr std::uint32_t CLOUD_MASK = FA_OFFLINE | FA_RECALL_ON_OPEN | FA_RECALL_ON_DATA_ACCESS;

struct DirEntry {
  std::string name;  // path text of the name (see path_text)
  bool is_dir = false;
  std::int64_t size = 0;
  double mtime = 0;  // seconds since 1970 with fraction
  std::uint32_t attrs = 0;
};

struct Listing {
  std::vector<DirEntry> entries;  // in the order the file system lists them
  int error = 0;                  // errno when the folder could not be listed (Windows' reasons
                                  // are given the same names: ENOENT, EACCES, ELOOP, ...)
};

// Lists `folder` (path text). Entries whose metadata cannot be read are left out. Links are
// reported as what they are (reparse points), never followed.
Listing list_dir(const std::string& folder);

// Lists `folder` (path text), which is `root` or lies under it, reaching it from `root` one folder at
// a time without following a link on the way: a folder swapped for a link while a walk runs is
// refused (error ELOOP or ENOTDIR), never entered. Paths of any length work.
Listing list_dir_beneath(const std::string& root, const std::string& folder);

// An open regular file. `path()` names the very file that was opened, for libraries that take a
// path: opening it again reaches the same file while this object lives (on Linux through the
// descriptor itself, on Windows because the open file cannot be renamed or deleted meanwhile).
// Owned by one thread at a time; closing happens in the destructor.
class OpenFile {
 public:
  // `handle` is the system's handle widened to an integer (a descriptor on Linux); -1 is none.
  explicit OpenFile(std::intptr_t handle) : handle_(handle) {}
  OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  ~OpenFile();
  std::intptr_t handle() const { return handle_; }
  std::string path() const;
  std::int64_t size() const;

 private:
  std::intptr_t handle_ = -1;
};

// Opens the file at `path` (path text) under `root` for reading, reaching it from `root` without
// following any link and without blocking, and makes sure it is a regular file. Throws FileError
// with a Japanese reason: a link, a pipe or device, a file that cannot be opened.
OpenFile open_file_beneath(const std::string& root, const std::string& path);

// The device (file system) that holds `path`, or nothing when it cannot be looked at. A mount point
// whose drive is not mounted shows the device of the folder it sits in.
std::optional<std::uint64_t> device_of(const std::string& path);

// What one entry is, looked at without opening it: `path` (path text) is `root` or lies under it
// and is reached from `root` without following a link on the way; a link in its own place is
// reported as a link (FA_REPARSE), never followed. `error` is errno when it cannot be looked at
// (ELOOP or ENOTDIR: a folder on the way is a link). `special` marks a pipe, device or socket.
struct PathState {
  int error = 0;
  DirEntry entry;
  bool special = false;
};
PathState stat_beneath(const std::string& root, const std::string& path);

// Joins a folder and a name with the separator.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace quarvel::platform

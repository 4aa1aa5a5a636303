// Listing and opening beneath a registered folder on Windows. A reparse point (symbolic link,
// junction, mount point) is reported as what it is and never followed or entered; a cloud drive's
// placeholder is a reparse point too, but a file, so it keeps its cloud bits and is not taken for
// a link. Files are opened with the reparse point itself (never its target) and checked through
// their handle.
#include "platform/dir.h"

#include <cerrno>
#include <vector>

#include "common/failure.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

// The cloud files filter's tags (IO_REPARSE_TAG_CLOUD and its sixteen variants).
bool is_cloud_tag(DWORD tag) { return (tag & 0xFFFF0FFFu) == 0x9000001Au; }

bool is_link(DWORD attrs, DWORD tag) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !is_cloud_tag(tag); }

DirEntry entry_of(const WIN32_FIND_DATAW& d) {
  DirEntry e;
  e.name = narrow(d.cFileName);
  e.is_dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  e.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  e.mtime = seconds_of(d.ftLastWriteTime);
  e.attrs = d.dwFileAttributes;
  // For a reparse point the find data carries its tag.
  if ((e.attrs & FA_REPARSE) && is_cloud_tag(d.dwReserved0)) e.attrs &= ~FA_REPARSE;
  return e;
}

// What one path is, looked at without opening it. Nothing (and errno set) when it cannot be.
std::optional<WIN32_FIND_DATAW> probe(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(wide_path(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return std::nullopt;
  }
  FindClose(find);
  return data;
}

// The components of `path` below `root`, or nothing (errno EXDEV) when it does not lie there.
std::optional<std::vector<std::string>> below(const std::string& root, const std::string& path) {
  const std::string base_key = windows_path_key(windows_normalize_path(root));
  const std::string path_norm = windows_normalize_path(path);
  const std::string path_key_text = windows_path_key(path_norm);
  std::vector<std::string> parts;
  if (path_key_text == base_key) return parts;
  const bool base_ends = !base_key.empty() && base_key.back() == '\\';
  if (path_key_text.size() <= base_key.size() || path_key_text.compare(0, base_key.size(), base_key) != 0 ||
      (!base_ends && path_key_text[base_key.size()] != '\\')) {
    errno = EXDEV;
    return std::nullopt;
  }
  const std::string rest = path_norm.substr(base_key.size() + (base_ends ? 0 : 1));
  std::size_t i = 0;
  for (std::size_t j = 0; j <= rest.size(); ++j) {
    if (j == rest.size() || rest[j] == '\\') {
      if (j > i) parts.push_back(rest.substr(i, j - i));
      i = j + 1;
    }
  }
  return parts;
}

// Checks that the first `count` components below `root` are folders and not links. 0, or errno
// (ELOOP for a link, ENOTDIR for a file on the way).
int check_way(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
  std::string at = root;
  for (std::size_t k = 0; k < count; ++k) {
    at = join_path(at, parts[k]);
    const std::optional<WIN32_FIND_DATAW> d = probe(at);
    if (!d) return errno;
    if (is_link(d->dwFileAttributes, d->dwReserved0)) return ELOOP;
    if (!(d->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  }
  return 0;
}

// The path the system reaches through `handle`, without any "\\?\" prefix; "" when unknown.
std::string final_path(HANDLE handle) {
  std::wstring buffer(512, L'\0');
  for (int round = 0; round < 2; ++round) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return path_from_wide(buffer);
    }
    buffer.resize(n + 1);
  }
  return {};
}

// Whether the file open as `file` is the one at `path` below `root` as named, with no link on the
// way: the system's own name for the open file must be the root's own name plus the same
// components. Unknown names (an older system) pass, the way-check having been made before.
bool reached_directly(HANDLE file, const std::string& root, const std::vector<std::string>& parts) {
  Handle root_handle(CreateFileW(wide_path(root).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root_handle.ok()) return true;
  std::string expected = final_path(root_handle.get());
  const std::string got = final_path(file);
  if (expected.empty() || got.empty()) return true;
  for (const std::string& p : parts) expected = join_path(expected, p);
  return windows_path_key(expected) == windows_path_key(got);
}

}  // namespace

Listing list_dir(const std::string& folder) { return list_dir_beneath(folder, folder); }

Listing list_dir_beneath(const std::string& root, const std::string& folder) {
  Listing listing;
  const std::optional<std::vector<std::string>> parts = below(root, folder);
  if (!parts) {
    listing.error = errno;
    return listing;
  }
  if (const int err = check_way(root, *parts, parts->size())) {
    listing.error = err;
    return listing;
  }
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(wide_path(join_path(folder, "*")).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_NO_MORE_FILES) listing.error = errno_of(err);
    return listing;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) continue;
    listing.entries.push_back(entry_of(data));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return listing;
}

OpenFile::~OpenFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string OpenFile::path() const {
  const std::string found = final_path(reinterpret_cast<HANDLE>(handle_));
  // The long form, so that a library's own opening works for paths of any length.
  return found.empty() ? found : narrow(wide_path(found));
}

std::int64_t OpenFile::size() const {
  LARGE_INTEGER size{};
  return GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size) ? size.QuadPart : 0;
}

OpenFile open_file_beneath(const std::string& root, const std::string& path) {
  const std::optional<std::vector<std::string>> parts = below(root, path);
  if (!parts) throw file_error("ファイルを開けません", errno);
  if (parts->empty()) throw Failure("FileError", "普通のファイルではないので読みません（パイプや装置など）");
  if (const int err = check_way(root, *parts, parts->size() - 1)) {
    if (err == ELOOP || err == ENOTDIR) throw Failure("FileError", "途中のフォルダがリンクに置き換わっていたので読みません");
    throw file_error("ファイルを開けません", err);
  }
  // Without delete sharing: while the file is open it keeps its name, so path() reaches it again.
  // The reparse point itself is opened, never what it points to.
  Handle file(CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.ok()) throw file_error("ファイルを開けません", errno_of(GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info)) {
    throw file_error("ファイルを開けません", errno_of(GetLastError()));
  }
  if (is_link(info.FileAttributes, info.ReparseTag)) throw Failure("FileError", "リンクに置き換わっていたので読みません");
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.get()) != FILE_TYPE_DISK) {
    throw Failure("FileError", "普通のファイルではないので読みません（パイプや装置など）");
  }
  if (!reached_directly(file.get(), root, *parts)) {
    throw Failure("FileError", "途中のフォルダがリンクに置き換わっていたので読みません");
  }
  return OpenFile(reinterpret_cast<std::intptr_t>(file.release()));
}

PathState stat_beneath(const std::string& root, const std::string& path) {
  PathState state;
  const std::optional<std::vector<std::string>> parts = below(root, path);
  if (!parts) {
    state.error = errno;
    return state;
  }
  if (parts->empty()) {
    // The root as registered: looked at through the system's attributes (a drive has no find data).
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data)) {
      state.error = errno_of(GetLastError());
      return state;
    }
    const std::size_t cut = path.find_last_of("\\/");
    state.entry.name = cut == std::string::npos ? path : path.substr(cut + 1);
    state.entry.is_dir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    state.entry.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                                 data.nFileSizeLow);
    state.entry.mtime = seconds_of(data.ftLastWriteTime);
    state.entry.attrs = data.dwFileAttributes & ~FA_REPARSE;
    return state;
  }
  if (const int err = check_way(root, *parts, parts->size() - 1)) {
    state.error = err;
    return state;
  }
  const std::optional<WIN32_FIND_DATAW> d = probe(path);
  if (!d) {
    state.error = errno;
    return state;
  }
  state.entry = entry_of(*d);
  state.special = d->dwFileAttributes & FILE_ATTRIBUTE_DEVICE;
  return state;
}

std::optional<std::uint64_t> device_of(const std::string& path) {
  Handle h(CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return static_cast<std::uint64_t>(info.dwVolumeSerialNumber);
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

}  // namespace quarvel::platform

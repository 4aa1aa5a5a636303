#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/failure.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

#include <aclapi.h>
#include <sddl.h>

namespace quarvel::platform {
namespace {

std::wstring wide_of(const std::filesystem::path& p) { return wide_path(narrow(p.wstring())); }

std::string shown(const std::filesystem::path& p) { return narrow(p.wstring()); }

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Whether the file or folder open as `h` belongs to the current user.
bool owned_by_user(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool own = false;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS) {
    wchar_t* text = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &text)) {
      own = narrow(text) == user_sid();
      LocalFree(text);
    }
    LocalFree(descriptor);
  }
  return own;
}

// The folder or file itself, never what a link or junction in its place leads to.
Handle open_itself(const std::filesystem::path& p, DWORD access) {
  return Handle(CreateFileW(wide_of(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
}

}  // namespace

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) noexcept {
  return _wfopen(wide_of(path).c_str(), widen(mode).c_str());
}

bool write_private_file(const std::filesystem::path& target, std::string_view bytes) noexcept {
  // A link in the way is not followed: it is opened as itself and refused.
  PrivateSecurity security;
  Handle h(CreateFileW(wide_of(target).c_str(), GENERIC_WRITE, 0, security.get(), OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end)) return false;
  return write_all(h.get(), bytes);
}

bool is_executable_file(const std::filesystem::path&) noexcept {
  // Windows decides by the name's extension, not by a permission.
  return false;
}

bool is_own_real_folder(const std::filesystem::path& target) noexcept {
  Handle h = open_itself(target, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h.ok()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  return owned_by_user(h.get());
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool shared) {
  std::filesystem::path temp = target;
  temp += L".tmp-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring wide_temp = wide_of(temp);
  const std::wstring wide_target = wide_of(target);
  // A new file is the user's alone unless it is meant to be passed on; a replaced one keeps the
  // replaced file's permissions (ReplaceFileW below).
  PrivateSecurity security;
  Handle h(CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, shared ? nullptr : security.get(), CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) throw file_error("書き込めません（" + shown(target) + "）", errno_of(GetLastError()));
  bool ok = write_all(h.get(), bytes) && FlushFileBuffers(h.get());
  DWORD err = ok ? 0 : GetLastError();
  if (!CloseHandle(h.release()) && ok) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    DeleteFileW(wide_temp.c_str());
    throw file_error("書き込めません（" + shown(target) + "）", errno_of(err));
  }
  // Replacing keeps the replaced file's permissions, as a rewrite in place would; a new target
  // simply takes the temporary file's place.
  if (ReplaceFileW(wide_target.c_str(), wide_temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                   nullptr)) {
    return;
  }
  err = GetLastError();
  if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_UNABLE_TO_REMOVE_REPLACED) &&
      MoveFileExW(wide_temp.c_str(), wide_target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return;
  }
  err = GetLastError();
  DeleteFileW(wide_temp.c_str());
  throw file_error("書き込めません（" + shown(target) + "）", errno_of(err));
}

void create_private_file(const std::filesystem::path& target) noexcept {
  PrivateSecurity security;
  HANDLE h = CreateFileW(wide_of(target).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

void create_private_folders(const std::filesystem::path& target) {
  PrivateSecurity security;
  std::filesystem::path done;
  for (const std::filesystem::path& part : target) {
    done /= part;
    // A drive ("C:") or the root is there already.
    if (!done.has_relative_path()) continue;
    if (!CreateDirectoryW(wide_of(done).c_str(), security.get())) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
        throw file_error("フォルダを作れません（" + shown(done) + "）", errno_of(err));
      }
      // A folder above that exists but refuses creation is fine; only the last one must exist.
      if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(wide_of(done).c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw file_error("フォルダを作れません（" + shown(done) + "）", errno_of(err));
      }
    }
  }
}

bool append_to_file(const std::filesystem::path& target, std::string_view bytes) noexcept {
  // The log holds searched words and file names: the user's own. Appending access alone makes
  // every write land at the end, whoever else appends.
  PrivateSecurity security;
  Handle h(CreateFileW(wide_of(target).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(), OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return false;
  return write_all(h.get(), bytes);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  if (MoveFileExW(wide_of(from).c_str(), wide_of(to).c_str(), 0)) return 0;
  return errno_of(GetLastError());
}

std::filesystem::path new_private_temp_folder(const std::string& prefix) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  PrivateSecurity security;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + "-";
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % 36];
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / widen(name);
    if (CreateDirectoryW(wide_of(folder).c_str(), security.get())) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  errno = errno_of(GetLastError());
  return {};
}

std::filesystem::path private_temp_folder(const std::string& name) {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  const std::filesystem::path root = n ? std::filesystem::path(std::wstring(buffer, n)) : home_folder();
  const std::filesystem::path folder = root / widen(name + "-" + user_sid());
  PrivateSecurity security;
  if (!CreateDirectoryW(wide_of(folder).c_str(), security.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw file_error("一時フォルダを作れません（" + shown(folder) + "）", errno_of(GetLastError()));
  }
  // Another user could have put a folder or a link there first; what is in it must be our own.
  const DWORD attrs = GetFileAttributesW(wide_of(folder).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) throw file_error("一時フォルダを開けません（" + shown(folder) + "）", errno_of(GetLastError()));
  Handle h = open_itself(folder, READ_CONTROL);
  const bool own = h.ok() && owned_by_user(h.get());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !own) {
    throw file_error("一時フォルダがほかの人のものです（" + shown(folder) + "）", EPERM);
  }
  return folder;
}

}  // namespace quarvel::platform

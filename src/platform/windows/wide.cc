/*
 * Translates between the program's UTF-8 text and what Windows calls take and return. widen() and
 * narrow() carry the rest: paths, system messages and the user's identifier all pass through them.
 * Text that the system allocates is copied into a std::string and released with LocalFree at once,
 * while the security descriptor is kept until its PrivateSecurity object ends. user_sid() feeds
 * that class, and an empty identifier leaves it without a descriptor.
 */
#include "platform/windows/wide.h"

#include <sddl.h>

#include <cerrno>
#include <vector>

namespace quarvel::platform {

// The first call measures, the second fills. Lengths are passed explicitly, so no terminating null
// is counted. Empty input returns early because the call treats a length of 0 as an error.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// "C:/a/b" becomes "\\?\C:\a\b" and "//srv/share" becomes "\\?\UNC\srv\share"; relative paths get
// backslashes only. Slashes are turned first because the system no longer does so behind the
// "\\?\" prefix.
std::wstring wide_path(std::string_view path) {
  std::wstring w = widen(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // Prefixed paths come back unchanged, so a second pass does no harm. This test must precede the
  // UNC one, which would match them too.
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

std::string path_from_wide(std::wstring_view path) {
  // The longer prefix is tested first, since it also begins with "\\?\". Dropping 8 characters
  // turns "\\?\UNC\srv\share" into "\\srv\share".
  if (path.starts_with(L"\\\\?\\UNC\\")) return narrow(std::wstring(L"\\\\") + std::wstring(path.substr(8)));
  if (path.starts_with(L"\\\\?\\")) return narrow(path.substr(4));
  return narrow(path);
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

std::string windows_message(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to its own buffer, hence the cast of `&text`.
  // Inserts are ignored because no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? narrow(std::wstring_view(text, n)) : "Windows error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owner(token);
  DWORD size = 0;
  // Called without a buffer only to learn the size needed; its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  // The Sid pointer leads into `buffer`, which must therefore outlive this call.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

PrivateSecurity::PrivateSecurity() {
  const std::string sid = user_sid();
  if (sid.empty()) return;
  // A protected list (no entries inherited from the folder above) with one entry: full access
  // for the user, passed on to files and folders created inside.
  const std::wstring sddl = widen("D:P(A;OICI;FA;;;" + sid + ")");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  // Concerns child processes inheriting the handle, not the access entries that pass down to files
  // inside a folder.
  attributes_.bInheritHandle = FALSE;
}

PrivateSecurity::~PrivateSecurity() {
  if (descriptor_) LocalFree(descriptor_);
}

double seconds_of(const FILETIME& t) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // FILETIME counts 100-nanosecond steps since 1601.
  constexpr ULONGLONG EPOCH_1970 = 116444736000000000ULL;
  // The ticks are unsigned, so earlier times are subtracted the other way round and negated:
  // 5,000,000 ticks before 1970 give -0.5.
  if (ticks < EPOCH_1970) return -static_cast<double>(EPOCH_1970 - ticks) / 1e7;
  return static_cast<double>(ticks - EPOCH_1970) / 1e7;
}

}  // namespace quarvel::platform

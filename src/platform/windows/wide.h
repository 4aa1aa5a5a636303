// What every Windows file of the platform layer shares: UTF-8 and UTF-16 converted at the edge of
// the system's wide calls, paths in the form those calls take, the system's error numbers under
// errno's names, owner-only security and handles that close themselves. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quarvel::platform {

// What the desktop pieces of the program answer on Windows until they are built there: opening
// files and folders, the clipboard, shortcuts, special folders, screenshots and the window.
inline constexpr const char* NOT_YET_ON_WINDOWS = "この機能は Windows 版ではまだ使えません";

// UTF-8 to UTF-16 and back. Broken input becomes U+FFFD rather than failing.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The path text `path` as a wide path for the file calls: separators made backslashes and, for an
// absolute path, the "\\?\" form, so that paths longer than MAX_PATH work.
std::wstring wide_path(std::string_view path);

// The path text of a wide path the system gave, without a "\\?\" prefix ("\\?\UNC\" becomes "\\").
std::string path_from_wide(std::wstring_view path);

// A Windows error number under the errno name that says the same (EIO for the rest).
int errno_of(DWORD error);

// The system's text for a Windows error number.
std::string windows_message(DWORD error);

// Security attributes that give the current user alone access to what is created with them,
// inherited by what is created inside a folder. `get()` is nullptr when they could not be built,
// so the system's defaults apply.
class PrivateSecurity {
 public:
  PrivateSecurity();
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The current user's security identifier as text ("S-1-5-21-..."), "" when unknown.
std::string user_sid();

// A handle that closes itself. INVALID_HANDLE_VALUE and nullptr both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  void close() {
    if (ok()) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE h_ = nullptr;
};

// The first visible top-level window whose title begins with `prefix`; nullptr when there is none
// or `prefix` is empty.
HWND visible_window_titled(std::wstring_view prefix);

// Seconds since 1970 with fraction of a FILETIME.
double seconds_of(const FILETIME& t);

}  // namespace quarvel::platform

// The display facts and message boxes of the Windows build come from the system. The Windows build
// has no web view of its own: the search tool shows its page in a browser (browser.h), and this
// window class is not built; the setup program says so and runs in silent mode only.
#include "platform/window.h"

// clang-format off
#include "platform/windows/wide.h"
#include <shobjidl.h>
// clang-format on

#include "common/failure.h"

namespace quarvel::platform {
namespace {

// Whether this process sits in the window station the user sees (not a service's): only there can
// a box be answered.
bool interactive_desktop() {
  USEROBJECTFLAGS flags{};
  const HWINSTA station = GetProcessWindowStation();
  if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The system's dots per inch: GetDpiForSystem where the system has it (Windows 10 and later),
// else the screen context's; 96 when neither answers.
int system_dpi() {
  using DpiForSystem = UINT(WINAPI*)();
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    if (auto fn = reinterpret_cast<DpiForSystem>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")))) {
      if (const UINT dpi = fn(); dpi > 0) return static_cast<int>(dpi);
    }
  }
  int dpi = 0;
  if (HDC screen = GetDC(nullptr)) {
    dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
  }
  return dpi > 0 ? dpi : 96;
}

// The primary screen's work area (without the taskbar) in physical pixels.
std::optional<RECT> work_rect() {
  RECT r{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0) || r.right <= r.left || r.bottom <= r.top) return std::nullopt;
  return r;
}

}  // namespace

// The taskbar groups the program's windows under this id, the one its shortcuts carry.
void set_app_id(const std::string& id) { SetCurrentProcessExplicitAppUserModelID(widen(id).c_str()); }

// A display is there when this process sits on the user's desktop and a window can be made on it
// (Wine without an X display makes none). The page itself is shown by a browser (browser.h).
bool display_available() {
  static const bool available = [] {
    if (!interactive_desktop()) return false;
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!probe) return false;
    DestroyWindow(probe);
    return true;
  }();
  return available;
}

std::optional<WorkArea> work_area() {
  const std::optional<RECT> r = work_rect();
  if (!r) return std::nullopt;
  const double scale = system_dpi() / 96.0;
  return WorkArea{static_cast<int>(r->left / scale), static_cast<int>(r->top / scale),
                  static_cast<int>((r->right - r->left) / scale), static_cast<int>((r->bottom - r->top) / scale), 38};
}

std::optional<ScreenSize> screen_size() {
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return std::nullopt;
  const double scale = system_dpi() / 96.0;
  return ScreenSize{static_cast<int>(width / scale), static_cast<int>(height / scale)};
}

std::optional<DesktopMetrics> desktop_metrics() {
  const std::optional<RECT> r = work_rect();
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  if (!r || width <= 0 || height <= 0) return std::nullopt;
  return DesktopMetrics{r->left, r->top, r->right, r->bottom, width, height, system_dpi()};
}

// An error box without owner, waited for. MessageBoxW answers the button pressed, and 0 (Wine: -1)
// when it could not show the box.
bool message_box(const std::string& title, const std::string& text) {
  if (!interactive_desktop()) return false;
  return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR) > 0;
}

struct Window::Impl {};

Window::Window(WindowSpec, CallHandler) { throw Failure("WindowError", NOT_YET_ON_WINDOWS); }

Window::~Window() = default;

void Window::run() {}

bool Window::wait_loaded(double) { return false; }

std::string Window::evaluate(const std::string&) { throw Failure("WindowError", NOT_YET_ON_WINDOWS); }

bool Window::present() { return false; }

std::optional<std::string> Window::pick_folder(const std::string&, const std::string&) {
  throw Failure("WindowError", NOT_YET_ON_WINDOWS);
}

void Window::close() {}

std::vector<std::string> Window::pick_files(const std::string&,
                                            const std::vector<std::pair<std::string, std::vector<std::string>>>&,
                                            bool) {
  throw Failure("WindowError", NOT_YET_ON_WINDOWS);
}

std::optional<std::string> Window::save_file(const std::string&, const std::filesystem::path&, const std::string&) {
  throw Failure("WindowError", NOT_YET_ON_WINDOWS);
}

std::string Window::set_clipboard(const std::string&) { return NOT_YET_ON_WINDOWS; }

bool Window::set_icon(const std::filesystem::path&) { return false; }

}  // namespace quarvel::platform

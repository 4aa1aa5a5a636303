// The window of the Windows build comes in a later step. Until then there is no display to open a
// window on: the search tool serves its page on the loopback address instead, the setup program
// runs in silent mode, and a message goes to standard error.
#include "platform/window.h"

// clang-format off
#include "platform/windows/wide.h"
#include <shobjidl.h>
// clang-format on

#include "common/failure.h"

namespace quarvel::platform {

// The taskbar groups the program's windows under this id, the one its shortcuts carry.
void set_app_id(const std::string& id) { SetCurrentProcessExplicitAppUserModelID(widen(id).c_str()); }

bool display_available() { return false; }

std::optional<WorkArea> work_area() { return std::nullopt; }

std::optional<ScreenSize> screen_size() { return std::nullopt; }

std::optional<DesktopMetrics> desktop_metrics() { return std::nullopt; }

bool message_box(const std::string&, const std::string&) { return false; }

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

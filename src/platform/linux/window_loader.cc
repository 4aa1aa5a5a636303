// The program's window: the toolkit and the web engine live in the window module, which is loaded
// the first time a window function is called, so that the command line never loads them.
#include "common/failure.h"
#include "platform/module.h"
#include "platform/window.h"
#include "platform/window_module.h"

namespace quarvel::platform {
namespace {

// The module's table, loaded on first use. Throws a WindowError saying why there is no window;
// a later call tries again.
const WindowModule& window_module() {
  try {
    return module_table<WindowModule>(WINDOW_MODULE_NAME, WINDOW_MODULE_ENTRY, WINDOW_MODULE_ABI);
  } catch (const Failure& f) {
    throw Failure("WindowError", "ウィンドウを開けません。" + std::string(f.what()), f.detail());
  }
}

}  // namespace

void set_app_id(const std::string& id) { window_module().set_app_id(id); }

bool display_available() { return window_module().display_available(); }

std::optional<WorkArea> work_area() { return window_module().work_area(); }

std::optional<ScreenSize> screen_size() { return window_module().screen_size(); }

std::optional<DesktopMetrics> desktop_metrics() { return window_module().desktop_metrics(); }

bool message_box(const std::string& title, const std::string& text) {
  // Without the module there is no box to show: the caller writes the message to the terminal.
  try {
    return window_module().message_box(title, text);
  } catch (const Failure&) {
    return false;
  }
}

struct Window::Impl {
  std::unique_ptr<WindowBody> body;
};

Window::Window(WindowSpec spec, CallHandler handler)
    : impl_(std::make_unique<Impl>(Impl{window_module().open(std::move(spec), std::move(handler))})) {}

Window::~Window() = default;

void Window::run() { impl_->body->run(); }

bool Window::wait_loaded(double seconds) { return impl_->body->wait_loaded(seconds); }

std::string Window::evaluate(const std::string& script) { return impl_->body->evaluate(script); }

bool Window::present() { return impl_->body->present(); }

std::optional<std::string> Window::pick_folder(const std::string& title, const std::string& start) {
  return impl_->body->pick_folder(title, start);
}

void Window::close() { impl_->body->close(); }

std::vector<std::string> Window::pick_files(
    const std::string& title, const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
    bool multiple) {
  return impl_->body->pick_files(title, filters, multiple);
}

std::optional<std::string> Window::save_file(const std::string& title, const std::filesystem::path& folder,
                                             const std::string& name) {
  return impl_->body->save_file(title, folder, name);
}

std::string Window::set_clipboard(const std::string& text) { return impl_->body->set_clipboard(text); }

bool Window::set_icon(const std::filesystem::path& icon) { return impl_->body->set_icon(icon); }

}  // namespace quarvel::platform

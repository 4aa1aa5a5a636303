// The window module: the GTK and WebKitGTK window of window.cc behind the one table the program
// looks up. Everything here is hidden but that table's function.
#include "platform/window_module.h"

#include "platform/module_export.h"

namespace quarvel::platform {
namespace {

class GtkWindowBody final : public WindowBody {
 public:
  GtkWindowBody(WindowSpec spec, CallHandler handler) : window_(std::move(spec), std::move(handler)) {}

  void run() override { window_.run(); }
  bool wait_loaded(double seconds) override { return window_.wait_loaded(seconds); }
  std::string evaluate(const std::string& script) override { return window_.evaluate(script); }
  bool present() override { return window_.present(); }
  std::optional<std::string> pick_folder(const std::string& title, const std::string& start) override {
    return window_.pick_folder(title, start);
  }
  void close() override { window_.close(); }
  std::vector<std::string> pick_files(const std::string& title,
                                      const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
                                      bool multiple) override {
    return window_.pick_files(title, filters, multiple);
  }
  std::optional<std::string> save_file(const std::string& title, const std::filesystem::path& folder,
                                       const std::string& name) override {
    return window_.save_file(title, folder, name);
  }
  std::string set_clipboard(const std::string& text) override { return window_.set_clipboard(text); }
  bool set_icon(const std::filesystem::path& icon) override { return window_.set_icon(icon); }

 private:
  // Held by value, so the window's state lives exactly as long as the body the program owns.
  Window window_;
};

// Makes the object only; the window appears when the program calls run() on it.
std::unique_ptr<WindowBody> open(WindowSpec spec, CallHandler handler) {
  return std::make_unique<GtkWindowBody>(std::move(spec), std::move(handler));
}

// Filled in while the module is being loaded, before its entry can be called. module_table
// compares `abi` with the number the program was built with and refuses the table when they
// differ.
const WindowModule MODULE = [] {
  WindowModule m;
  m.abi = WINDOW_MODULE_ABI;
  m.set_app_id = set_app_id;
  m.display_available = display_available;
  m.work_area = work_area;
  m.screen_size = screen_size;
  m.desktop_metrics = desktop_metrics;
  m.message_box = message_box;
  m.open = open;
  return m;
}();

}  // namespace
}  // namespace quarvel::platform

// The pointer refers to a static object and is not to be freed; it stays valid because a loaded
// module is kept until the process ends.
QUARVEL_MODULE_ENTRY const quarvel::platform::WindowModule* quarvel_window_module() {
  return &quarvel::platform::MODULE;
}

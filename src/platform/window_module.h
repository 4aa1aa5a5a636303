// The window as a module of its own: the toolkit and the web engine are loaded only when the
// program first touches its window, so the command line starts without them. The module's one C
// function returns the table below; the program's side of window.h forwards to it. Both sides are
// built together from this header, and WINDOW_MODULE_ABI changes whenever the table does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace quarvel::platform {

inline constexpr int WINDOW_MODULE_ABI = 1;
inline constexpr const char* WINDOW_MODULE_NAME = "quarvel_window";
inline constexpr const char* WINDOW_MODULE_ENTRY = "quarvel_window_module";

// One window made by the module: the members of Window, every argument spelt out.
class WindowBody {
 public:
  virtual ~WindowBody() = default;
  virtual void run() = 0;
  virtual bool wait_loaded(double seconds) = 0;
  virtual std::string evaluate(const std::string& script) = 0;
  virtual bool present() = 0;
  virtual std::optional<std::string> pick_folder(const std::string& title, const std::string& start) = 0;
  virtual void close() = 0;
  virtual std::vector<std::string> pick_files(
      const std::string& title, const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
      bool multiple) = 0;
  virtual std::optional<std::string> save_file(const std::string& title, const std::filesystem::path& folder,
                                               const std::string& name) = 0;
  virtual std::string set_clipboard(const std::string& text) = 0;
  virtual bool set_icon(const std::filesystem::path& icon) = 0;
};

struct WindowModule {
  int abi = 0;
  void (*set_app_id)(const std::string& id) = nullptr;
  bool (*display_available)() = nullptr;
  std::optional<WorkArea> (*work_area)() = nullptr;
  std::optional<ScreenSize> (*screen_size)() = nullptr;
  std::optional<DesktopMetrics> (*desktop_metrics)() = nullptr;
  bool (*message_box)(const std::string& title, const std::string& text) = nullptr;
  std::unique_ptr<WindowBody> (*open)(WindowSpec spec, CallHandler handler) = nullptr;
};

// The module's entry point, looked up by the name WINDOW_MODULE_ENTRY.
using WindowModuleEntry = const WindowModule* (*)();

}  // namespace quarvel::platform

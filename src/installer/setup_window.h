// The setup window: the page installer_ui.html in a web view, the bridge object whose methods the
// page calls (InstallerApi) and the page functions the install writes its progress to
// (InstallerUi). The window knows nothing of what it installs: it is given a configuration record
// and the two callbacks. `run` is called on the main thread; the bridge methods run on threads of
// their own, so the page stays responsive while an install reports into it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "platform/window.h"

namespace quarvel::installer {

using json = nlohmann::json;

// The page functions uiLog, uiProgress and uiStatus, called by running script in the page. Calls
// before the window exists do nothing; a script that fails is ignored. Safe from any thread.
class InstallerUi {
 public:
  void attach(platform::Window* window) { window_ = window; }
  void log(const std::string& text, const std::optional<std::string>& kind = std::nullopt);
  // A whole number clamped to 0..100; a value that is not a number is ignored.
  void progress(const json& percent);
  void status(const std::string& text);

 private:
  void call(const std::string& script);
  std::atomic<platform::Window*> window_{nullptr};
};

// on_install(target, checks, ui) and on_uninstall(target, opts, ui) return the record for the page;
// removal_info(target) tells the page, before it asks, what a removal would keep.
using InstallCallback = std::function<json(const std::string&, const json&, InstallerUi&)>;
using UninstallCallback = std::function<json(const std::string&, const json&, InstallerUi&)>;
using RemovalInfoCallback = std::function<json(const std::string&)>;

// The methods the page may call. Nothing else of the object is reachable from the page.
class InstallerApi {
 public:
  InstallerApi(json config, InstallCallback on_install, UninstallCallback on_uninstall, InstallerUi& ui,
               RemovalInfoCallback removal_info = {})
      : config_(std::move(config)), on_install_(std::move(on_install)), on_uninstall_(std::move(on_uninstall)),
        removal_info_(std::move(removal_info)), ui_(ui) {}

  void attach(platform::Window* window) { window_ = window; }

  json get_config() const;
  json pick_dir(const std::string& current);
  json do_install(const std::string& target, const json& opts);
  json do_uninstall(const std::string& target, const json& opts = json::object());
  json removal_info(const std::string& target);
  json launch(const std::string& exe);
  json close();

  // Calls the method `op` with the JSON array `args`. Throws Failure for an unknown method.
  json dispatch(const std::string& op, const json& args);

 private:
  json common_run(const std::string& target, const std::function<json(const std::string&)>& callback);

  json config_;
  InstallCallback on_install_;
  UninstallCallback on_uninstall_;
  RemovalInfoCallback removal_info_;
  InstallerUi& ui_;
  std::atomic<platform::Window*> window_{nullptr};
};

// The window's size and, when the desktop's metrics are known, its place: one centimetre in from
// the top-left corner of the work area, as large as wanted but within the work area less the
// margins, and never below the minimum. Sizes are in the window system's units.
struct WindowPlace {
  int width = 0, height = 0;
  std::optional<int> x, y;
};
WindowPlace window_place(int want_w, int want_h, const std::optional<platform::ScreenSize>& screen,
                         const std::optional<platform::DesktopMetrics>& metrics, int min_w = 560, int min_h = 520);

// A message box with the given title, or the text on standard error when none can be shown.
void message_box(const std::string& text, const std::string& title = "セットアップ");

// Shows the window until it closes: 0 after a normal close, 1 when it cannot be shown (the reason
// then goes to a message box). `on_uninstall` may be empty.
int run(const json& config, InstallCallback on_install, UninstallCallback on_uninstall,
        RemovalInfoCallback removal_info = {});

}  // namespace quarvel::installer

// The setup window: the page installer_ui.html in a web view (where the system has none, in a
// browser, setup_page.h), the bridge object whose methods the page calls (InstallerApi) and the
// page functions the install writes its progress to (InstallerUi). The window knows nothing of what
// it installs: it is given a configuration record and the two callbacks. `run` is called on the
// main thread; the bridge methods run on threads of their own, so the page stays responsive while
// an install reports into it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window.h"

namespace quarvel::installer {

using json = nlohmann::json;

// The page functions uiLog, uiProgress and uiStatus, called in the page: each call goes to the sink
// the window attaches, as the function's name and its arguments. Calls before a sink is attached
// do nothing; a sink that fails is ignored. Safe from any thread.
class InstallerUi {
 public:
  using Sink = std::function<void(const std::string& function, const json& args)>;
  void attach(Sink sink);
  void log(const std::string& text, const std::optional<std::string>& kind = std::nullopt);
  // A whole number clamped to 0..100; a value that is not a number is ignored.
  void progress(const json& percent);
  void status(const std::string& text);

 private:
  void call(const std::string& function, json args);
  std::mutex mu_;
  Sink sink_;  // Guarded by mu_
};

// What the window does for the page's methods: shows a folder dialog (nothing when cancelled; the
// title and the folder to start in) and closes.
struct InstallerWindow {
  std::function<std::optional<std::string>(const std::string& title, const std::string& start)> pick_folder;
  std::function<void()> close;
};

// on_install(target, checks, ui) and on_uninstall(target, opts, ui) return the record for the page;
// removal_info(target) tells the page, before it asks, what a removal would keep.
using InstallCallback = std::function<json(const std::string&, const json&, InstallerUi&)>;
using UninstallCallback = std::function<json(const std::string&, const json&, InstallerUi&)>;
using RemovalInfoCallback = std::function<json(const std::string&)>;

// The methods the page may call. Nothing else of the object is reachable from the page.
class InstallerApi {
 public:
  static constexpr std::array<const char*, 7> METHODS = {"get_config", "pick_dir",  "do_install", "do_uninstall",
                                                        "removal_info", "launch", "close"};

  InstallerApi(json config, InstallCallback on_install, UninstallCallback on_uninstall, InstallerUi& ui,
               RemovalInfoCallback removal_info = {})
      : config_(std::move(config)), on_install_(std::move(on_install)), on_uninstall_(std::move(on_uninstall)),
        removal_info_(std::move(removal_info)), ui_(ui) {}

  // Call before the page can call anything.
  void attach(InstallerWindow window) { window_ = std::move(window); }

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
  InstallerWindow window_;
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

/*
 * Opens the setup window and carries calls both ways between its page and the install callbacks.
 * `run` finds the page file, builds InstallerUi and InstallerApi, then hands both to a browser
 * session or opens a web view window. A call from the page arrives as a method name and JSON text,
 * goes through `dispatch` on a thread of its own, and its record travels back as the reply.
 * Progress flows the other way: the callbacks write to InstallerUi, whose sink runs script in the
 * page. Both objects are attached to the window before it starts running, so no call meets an
 * empty hook.
 */
#include "installer/setup_window.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>

#include "common/failure.h"
#include "common/unicode.h"
#include "installer/engine.h"
#include "installer/setup_page.h"
#include "platform/browser.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace quarvel::installer {

namespace fs = std::filesystem;

namespace {

// A call of a page function as script: the function's name and its arguments as JSON.
std::string call_script(const std::string& function, const json& args) {
  // For "uiLog" with ["done", null] the result is uiLog("done", null). Each argument is dumped as
  // JSON, so quotes and line breaks in a message stay inside their string literal. The replace
  // handler swaps invalid UTF-8 for U+FFFD, where the default one would throw and lose the line.
  std::string script = function + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) script += ", ";
    script += args[i].dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return script + ")";
}

// Null, 0, "" and empty arrays or objects count as false. Strings are judged by length alone, so
// "false" and "0" are true.
bool truthy(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A missing or non-string argument reads as empty text, so `dispatch` needs no checks of its own
// and each method decides what an empty argument means.
std::string arg_text(const json& args, std::size_t i) {
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// The page's namespace: window.kelmora.api.<method>(...args), each a Promise of the record.
std::string namespace_script() {
  // The names offered to the page come from METHODS, and `dispatch` must have a branch for each of
  // them: a name added only there would reach the page and then fail when called.
  return platform::channel_api_script(std::vector<std::string>(InstallerApi::METHODS.begin(), InstallerApi::METHODS.end()));
}

// The page file: beside the executable, in `_internal` beside it, then in the unpacked data.
std::optional<fs::path> find_page(const std::string& name) {
  // The first folder holding the file wins, so a page beside the executable takes precedence over
  // the unpacked one. The error_code form makes a folder that does not exist a plain miss instead
  // of an exception.
  const fs::path beside = platform::executable_path().parent_path();
  for (const fs::path& folder : {beside, beside / "_internal", setup_data_folder()}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  }
  return std::nullopt;
}

}  // namespace

void InstallerUi::attach(Sink sink) {
  std::lock_guard guard(mu_);
  sink_ = std::move(sink);
}

void InstallerUi::call(const std::string& function, json args) {
  Sink sink;
  {
    // The sink is copied under the lock and called after it is released. A slow page then does not
    // hold up other threads at the mutex, and a sink that calls back into this object cannot
    // deadlock on it.
    std::lock_guard guard(mu_);
    sink = sink_;
  }
  if (!sink) return;
  try {
    sink(function, args);
  } catch (const std::exception&) {
    // A page that cannot show a line must not stop the install.
  }
}

void InstallerUi::log(const std::string& text, const std::optional<std::string>& kind) {
  // A missing kind is sent as null, so the page function gets two arguments either way.
  call("uiLog", json::array({text, kind ? json(*kind) : json()}));
}

void InstallerUi::progress(const json& percent) {
  if (!percent.is_number()) return;
  const double value = percent.get<double>();
  // NaN passes through clamp unchanged and converting it to int is undefined, so non-finite values
  // stop here. Otherwise 42.9 becomes 42, -3 becomes 0 and 250 becomes 100; clamping comes before
  // the cast, which keeps huge values within int's range.
  if (!std::isfinite(value)) return;
  call("uiProgress", json::array({static_cast<int>(std::clamp(std::trunc(value), 0.0, 100.0))}));
}

void InstallerUi::status(const std::string& text) { call("uiStatus", json::array({text})); }

json InstallerApi::get_config() const {
  // The defaults go into a copy, so config_ stays as it was given and the page can read these keys
  // without testing for them.
  json out = config_;
  if (!out.contains("options")) out["options"] = json::array();
  if (!out.contains("state")) out["state"] = "";
  if (!out.contains("lead")) out["lead"] = "";
  // Removal is offered only when the configuration asks for it and a callback exists to do it;
  // either one alone gives false.
  out["uninstall"] = truthy(config_.value("uninstall", json(false))) && static_cast<bool>(on_uninstall_);
  return out;
}

json InstallerApi::pick_dir(const std::string& current) {
  if (!window_.pick_folder) return {{"ok", false}};
  std::string start;
  std::error_code ec;
  if (!current.empty() && fs::is_directory(platform::os_path(current), ec)) {
    start = current;
  } else if (!current.empty()) {
    // The target often does not exist before an install, so the dialog then starts in its parent.
    // For /opt/tools/app with only /opt/tools present, it opens at /opt/tools; if that is missing
    // too, `start` stays empty.
    const fs::path parent = platform::os_path(current).parent_path();
    if (!parent.empty() && fs::is_directory(parent, ec)) start = platform::path_text(parent.string());
  }
  try {
    const std::optional<std::string> chosen = window_.pick_folder("入れる場所を選んでください", start);
    if (!chosen) return {{"ok", false}};
    // The user picks the folder to install into, and the application's name is added below it:
    // choosing /opt gives /opt/ followed by the name.
    const fs::path dir = platform::os_path(*chosen) / platform::os_path(config_.value("app", std::string(APP_NAME)));
    return {{"ok", true}, {"dir", platform::path_text(dir.string())}};
  } catch (const std::exception&) {
    // A dialog that fails looks to the page like one that was cancelled: no folder, and no
    // message.
    return {{"ok", false}};
  }
}

json InstallerApi::common_run(const std::string& target, const std::function<json(const std::string&)>& callback) {
  // Callbacks receive the cleaned path, not the text the page sent, and an empty result ends the
  // call before any callback runs.
  const std::string cleaned = clean_target(target);
  if (cleaned.empty()) return {{"ok", false}, {"message", "入れる場所を指定してください"}};
  json result;
  try {
    result = callback(cleaned);
  } catch (const std::exception& e) {
    std::cerr << "setup: " << e.what() << std::endl;
    return {{"ok", false}, {"message", std::string("失敗しました: ") + e.what()}};
  }
  // The page expects a record with `ok` and `message`. A callback may return a bare value instead:
  // true becomes ok with an empty message, null becomes not ok.
  if (!result.is_object()) return {{"ok", truthy(result)}, {"message", ""}};
  return result;
}

json InstallerApi::do_install(const std::string& target, const json& opts) {
  // Options that are missing or not an object become {}, so the callback can look keys up
  // directly. Capturing `checks` by reference is sound because common_run calls the lambda before
  // it returns.
  const json checks = opts.is_object() ? opts : json::object();
  return common_run(target, [&](const std::string& t) { return on_install_(t, checks, ui_); });
}

json InstallerApi::do_uninstall(const std::string& target, const json& opts) {
  if (!on_uninstall_) return {{"ok", false}, {"message", "このインストーラに削除はありません"}};
  const json choices = opts.is_object() ? opts : json::object();
  return common_run(target, [&](const std::string& t) { return on_uninstall_(t, choices, ui_); });
}

json InstallerApi::removal_info(const std::string& target) {
  const std::string cleaned = clean_target(target);
  // With no callback or no target there is nothing to list, which counts as success with no items;
  // only a callback that throws gives ok = false.
  if (!removal_info_ || cleaned.empty()) return {{"ok", true}, {"items", json::array()}};
  try {
    return removal_info_(cleaned);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", e.what()}};
  }
}

json InstallerApi::launch(const std::string& exe) {
  const fs::path program(exe);
  std::string workdir;
  std::error_code ec;
  // The started program must not keep the setup program's temporary folder as its working folder,
  // or that folder could not be removed when setup ends.
  if (fs::is_directory(program.parent_path(), ec)) {
    workdir = program.parent_path().string();
  } else {
    // A bare program name has an empty parent path, which is not a directory, so it also ends up
    // here.
    workdir = platform::home_folder().string();
  }
  const std::string error = platform::start_program_in(exe, {}, workdir);
  if (!error.empty()) return {{"ok", false}, {"message", "起動できませんでした: " + error}};
  // The window closes only after the program has started; on a failed start it stays open so the
  // page can show the message.
  close();
  return {{"ok", true}};
}

json InstallerApi::close() {
  if (window_.close) window_.close();
  return {{"ok", true}};
}

json InstallerApi::dispatch(const std::string& op, const json& args) {
  if (op == "get_config") return get_config();
  if (op == "pick_dir") return pick_dir(arg_text(args, 0));
  if (op == "do_install") return do_install(arg_text(args, 0), args.is_array() && args.size() > 1 ? args[1] : json());
  if (op == "do_uninstall") return do_uninstall(arg_text(args, 0), args.is_array() && args.size() > 1 ? args[1] : json());
  if (op == "removal_info") return removal_info(arg_text(args, 0));
  if (op == "launch") return launch(arg_text(args, 0));
  if (op == "close") return close();
  // The web view's handler in `run` catches this and turns it into a failed reply, so an unknown
  // name ends that one call and not the process.
  throw Failure("BridgeError", "その操作はありません: " + op);
}

WindowPlace window_place(int want_w, int want_h, const std::optional<platform::ScreenSize>& screen,
                         const std::optional<platform::DesktopMetrics>& metrics, int min_w, int min_h) {
  WindowPlace place{want_w, want_h, std::nullopt, std::nullopt};
  // With no usable screen size the wanted size is returned as it is, without applying the minimum,
  // and x and y stay unset.
  if (!screen || screen->width <= 0 || screen->height <= 0) return place;
  const double sw = screen->width, sh = screen->height;
  if (!metrics || metrics->full_width <= 0 || metrics->full_height <= 0) {
    // Only the screen is known here, so the size is a share of it and no position is set. On
    // 1024x600 with 640x660 wanted, the width is min(640, max(560, 921)) = 640 and the height
    // min(660, max(520, 510)) = 520.
    place.width = static_cast<int>(std::trunc(std::min<double>(want_w, std::max<double>(min_w, 0.9 * sw))));
    place.height = static_cast<int>(std::trunc(std::min<double>(want_h, std::max<double>(min_h, 0.85 * sh))));
    return place;
  }
  // These factors turn the desktop's pixels into the window system's units. With a screen of
  // 1920x1080 units over 3840x2160 pixels both are 0.5, so a work area of 3840x2080 pixels becomes
  // 1920x1040 units.
  const double kx = sw / metrics->full_width, ky = sh / metrics->full_height;
  const int ax = static_cast<int>(std::trunc(metrics->work_left * kx));
  const int ay = static_cast<int>(std::trunc(metrics->work_top * ky));
  const int aw = static_cast<int>(std::trunc((metrics->work_right - metrics->work_left) * kx));
  const int ah = static_cast<int>(std::trunc((metrics->work_bottom - metrics->work_top) * ky));
  const int dpi = metrics->dpi > 0 ? metrics->dpi : 96;
  constexpr double WINDOW_MARGIN_CM = 1.0;
  // nearbyint rounds a half to the even neighbour in the default rounding mode.
  int margin = static_cast<int>(std::nearbyint(dpi / 2.54 * WINDOW_MARGIN_CM * kx));
  // An eighth of the work area caps the margin on small desktops, and 8 is its floor. At 192 dpi
  // and kx = 0.5 the centimetre is 37.8, rounded to 38, well under the caps of 240 and 130 for a
  // 1920x1040 area.
  margin = std::max(8, std::min({margin, aw / 8, ah / 8}));
  place.width = std::max(min_w, std::min(want_w, aw - 2 * margin));
  place.height = std::max(min_h, std::min(want_h, ah - 2 * margin));
  // The inner min pulls the window back when the margin would push it over the far edge; the outer
  // max keeps the top-left corner inside the work area when the window is larger than it. With a
  // height of 520 in an area 540 high, y is 20 and not 38.
  place.x = std::max(ax, std::min(ax + margin, ax + aw - place.width));
  place.y = std::max(ay, std::min(ay + margin, ay + ah - place.height));
  return place;
}

void message_box(const std::string& text, const std::string& title) {
  if (!platform::message_box(title, text)) std::cerr << text << std::endl;
}

int run(const json& config, InstallCallback on_install, UninstallCallback on_uninstall,
        RemovalInfoCallback removal_info) {
  const std::string app = config.value("app", std::string(APP_NAME));
  const std::string title = app + " セットアップ";
  const std::string page_name = "installer_ui.html";
  const std::optional<fs::path> page = find_page(page_name);
  if (!page) {
    message_box("画面ファイル（" + page_name + "）が見つかりません。\nインストーラを作り直してください。", title);
    return 1;
  }
  if (!platform::display_available()) {
    message_box("画面を出すための部品が読み込めませんでした。\n画面（ディスプレイ）を開けません", title);
    return 1;
  }
  // The bridge's threads may still be finishing a call when the window closes: what they touch is
  // never destroyed, and the process ends soon after.
  auto* ui = new InstallerUi;
  // The api keeps a reference to `ui`, so `ui` has to exist first and live as long.
  auto* api = new InstallerApi(config, std::move(on_install), std::move(on_uninstall), *ui, std::move(removal_info));
  const WindowPlace place = window_place(config.value("width", 640), config.value("height", 660),
                                         platform::screen_size(), platform::desktop_metrics());
  if (!platform::has_web_view()) return run_in_browser(*api, *ui, *page, title, place);
  platform::WindowSpec spec;
  spec.title = title;
  spec.app_id = "quarvel-setup";
  spec.page = *page;
  spec.namespace_script = namespace_script();
  // Equal to window_place's default minimums; change them together, or the place worked out above
  // could be smaller than the window allows.
  spec.min_width = 560;
  spec.min_height = 520;
  spec.width = place.width;
  spec.height = place.height;
  spec.x = place.x;
  spec.y = place.y;
  spec.storage = setup_data_folder() / "WebView2";
  // Each call runs on a thread of its own: an install reports into the page while it works, and
  // the window's own thread stays free to show it.
  auto* window = new platform::Window(spec, [api](const std::string& op, const std::string& args_json,
                                                   platform::Reply reply) {
    // The thread is detached and outlives this handler, so it owns copies of the strings and the
    // reply; `api` is a plain pointer because it is never destroyed.
    std::thread([api, op, args_json, reply = std::move(reply)] {
      // With exceptions turned off, malformed text yields a discarded value, which is passed on as
      // an empty argument list.
      const json args = json::parse(args_json, nullptr, false);
      try {
        reply(true, api->dispatch(op, args.is_discarded() ? json::array() : args)
                        .dump(-1, ' ', false, json::error_handler_t::replace));
      } catch (const std::exception& e) {
        reply(false, e.what());
      }
    }).detach();
  });
  // Must come before window->run(), since from then on the page can call methods that use these
  // hooks.
  api->attach({[window](const std::string& heading, const std::string& start) { return window->pick_folder(heading, start); },
               [window] { window->close(); }});
  ui->attach([window](const std::string& function, const json& args) { window->evaluate(call_script(function, args)); });
  try {
    window->run();
  } catch (const std::exception& e) {
    message_box(std::string("画面を出せませんでした。\n") + e.what() +
                    "\n\nこのパソコンに「Microsoft Edge WebView2 ランタイム」が入っていない\n可能性があります。入れてから、もう一度実行してください。",
                title);
    return 1;
  }
  return 0;
}

}  // namespace quarvel::installer

/*
 * Takes the program from launch to an open window and then to exit. run_window drives it: the
 * instance lock comes first, prepare_start then gathers settings and page, window_place turns the
 * size settings into pixels, and the window is built and connected before detached threads begin
 * to use it. A missing page stops the start with an exception, while a failed index connection is
 * only logged. The update thread rereads the settings on each pass and lets AutoUpdate decide
 * whether the indexer runs.
 */
#include "app/startup.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/api.h"
#include "app/help_api.h"
#include "app/window_transport.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "index/database.h"
#include "index/indexer.h"
#include "index/live.h"
#include "platform/clock.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "settings/log.h"

namespace quarvel::app {
namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The error_code overload keeps this from throwing: a path that cannot be examined counts as no
// file.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

namespace {

// A shipped data file: in the program folder, else in the data folder, else (when QUARVEL_HOME
// points the program folder elsewhere) in the data folder beside the executable.
std::optional<std::filesystem::path> find_data_file(const std::string& name) {
  for (const auto& folder : {platform::program_folder(), platform::data_folder(),
                             platform::data_folder_beside(platform::executable_path().parent_path())}) {
    if (is_file(folder / name)) return std::filesystem::absolute(folder / name);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path find_html() {
  if (auto page = find_data_file("quarvel.html")) return *page;
  throw Failure("StartError", "quarvel.html が見つかりません（画面のファイルです。プログラムと同じフォルダ、または " +
                                  platform::data_folder().string() + " に置いてください）");
}

std::filesystem::path find_icon() { return find_data_file("quarvel.ico").value_or(platform::program_folder() / "quarvel.ico"); }

// Surrounding blanks are trimmed first. "62.5%" of 1920 gives 1200, and "900" gives 900 whatever
// is available. "12px" leaves text behind the number and so yields the fallback.
int resolve_length(std::string_view value, int available, int fallback) {
  const std::string_view v = trim(value);
  if (v.empty()) return fallback;
  if (v.back() == '%') {
    const std::string_view number = v.substr(0, v.size() - 1);
    double percent = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), percent,
                                           std::chars_format::fixed);
    // from_chars also accepts "inf" and "nan", hence the finite check; trailing text shows as an
    // end short of the last character.
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(percent)) return fallback;
    if (available <= 0) return fallback;
    const double pixels = std::trunc(percent * available / 100);
    // The bound keeps the cast within int, since converting an out-of-range double is undefined.
    return pixels > 1e9 || pixels < -1e9 ? fallback : static_cast<int>(pixels);
  }
  int pixels = 0;
  // from_chars rejects a leading plus sign, so it is stepped over here.
  const std::size_t start = !v.empty() && v.front() == '+' ? 1 : 0;
  const auto [end, ec] = std::from_chars(v.data() + start, v.data() + v.size(), pixels);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return pixels;
}

Placement window_place(const settings::Settings& cfg, const std::optional<platform::WorkArea>& area) {
  Placement p;
  // Without a work area there is nothing to take a percentage of, so "80%" falls back to 1200 or
  // 780. The limits are not applied and x and y stay unset.
  if (!area) {
    p.width = resolve_length(cfg.window_width, 0, 1200);
    p.height = resolve_length(cfg.window_height, 0, 780);
    return p;
  }
  const int m = area->cm;
  // The margin is taken off both sides, then the minimum is applied last and therefore wins. With
  // a work area 1920 wide and cm 20, "80%" gives 1536 and "100%" is cut to 1880; with one 780
  // wide, the 740 left is raised to 760.
  p.width = std::max(760, std::min(resolve_length(cfg.window_width, area->width, 1200), area->width - 2 * m));
  p.height = std::max(480, std::min(resolve_length(cfg.window_height, area->height, 780), area->height - 2 * m));
  p.x = area->left + m;
  p.y = area->top + m;
  settings::log("[window] 作業領域=" + to_json(*area).dump() + " → " + to_json(p).dump());
  return p;
}

json to_json(const Placement& p) {
  json j = {{"width", p.width}, {"height", p.height}};
  if (p.x) j["x"] = *p.x;
  if (p.y) j["y"] = *p.y;
  return j;
}

json to_json(const platform::WorkArea& a) {
  return {{"left", a.left}, {"top", a.top}, {"width", a.width}, {"height", a.height}, {"cm", a.cm}};
}

// Start-up update takes precedence over the interval. With neither set, nothing is due until pass
// sees a finished run and an interval.
void AutoUpdate::begin(const settings::Settings& cfg, double now) {
  if (cfg.update_on_start) {
    due_ = 0;
  } else if (cfg.auto_update_min > 0) {
    due_ = now + static_cast<double>(cfg.auto_update_min) * 60;
  } else {
    due_.reset();
  }
}

// Once a run has finished, the due time is recomputed from its end on every pass, so a changed
// interval applies without calling begin again. With 30 minutes and a run that ended at 1000, the
// due time is 2800: a pass at 2795 returns false, one at 2810 returns true. While a run is going
// or no folder is registered, the due time is left untouched.
bool AutoUpdate::pass(const settings::Settings& cfg, bool running, double last_finished, double now) {
  if (cfg.folders.empty() || running) return false;
  if (last_finished != 0) {
    if (cfg.auto_update_min > 0) {
      due_ = last_finished + static_cast<double>(cfg.auto_update_min) * 60;
    } else {
      due_.reset();
    }
  }
  if (due_ && (*due_ == 0 || *due_ <= now)) {
    due_.reset();
    return true;
  }
  return false;
}

void set_window_icon(platform::Window& window, const std::filesystem::path& icon) {
  // find_icon may return a path that does not exist; leaving early avoids ten seconds of useless
  // tries.
  if (!is_file(icon)) return;
  // The window may not be shown yet: try for about ten seconds, then give up quietly.
  for (int i = 0; i < 100; ++i) {
    if (window.set_icon(icon)) return;
    sleep_seconds(0.1);
  }
}

void auto_update_loop(const std::function<bool(double)>& wait_loaded) {
  // The result is ignored: updates begin even if the page has not loaded within the minute.
  wait_loaded(60);
  sleep_seconds(2);
  // The registered folders are watched beside the periodic update, which still covers what the
  // watches miss. Detached: watching must not keep the process alive.
  std::thread(index::live_update_loop).detach();
  AutoUpdate schedule;
  // An exception escaping a thread body would end the process, so failures are logged. If this
  // read fails, no first run is scheduled, but the loop goes on.
  try {
    schedule.begin(settings::read_ini(), platform::now_seconds());
  } catch (const std::exception& e) {
    settings::log(std::string("[auto] ") + e.what());
  }
  for (;;) {
    try {
      const settings::Settings cfg = settings::read_ini();
      if (schedule.pass(cfg, index::INDEXER.running(), index::INDEXER.last_finished(), platform::now_seconds())) {
        index::INDEXER.start(false, index::REASON_AUTO);
      }
    } catch (const std::exception& e) {
      settings::log(std::string("[auto] ") + e.what());
    }
    sleep_seconds(15);
  }
}

void check_handshake(platform::Window& window, const Bridge& bridge) {
  window.wait_loaded(60);
  sleep_seconds(1.5);
  try {
    const std::size_t count = bridge.names().size();
    // A working bridge logs "2/object/N", where N can be compared with the method count beside it.
    // If the namespace is absent, the result is "2/undefined/0".
    const std::string value = window.evaluate(
        "[1 + 1, typeof window.kelmora, (window.kelmora && window.kelmora.api) ? "
        "Object.keys(window.kelmora.api).length : 0].join('/')");
    settings::log("[start] '" + value + "'（公開メソッド " + std::to_string(count) + "）");
    // The width the page lays itself out in: the window's width divided by the zoom.
    settings::log("[window] 画面の幅 " + window.evaluate("String(window.innerWidth)") + " px");
  } catch (const std::exception& e) {
    settings::log(std::string("[start] 窓口の確認に失敗: ") + e.what());
  }
}

std::string start_line(const std::filesystem::path& page) {
  return "[start] v" + std::string(APP_VERSION) + "（" + std::string(APP_BUILD) + "） " + runtime_version() +
         " html=" + page.string();
}

std::string instance_name(const std::filesystem::path& program_folder) {
  std::error_code ec;
  // Resolves links and relative parts so that different routes to one folder hash alike; if that
  // fails, the absolute path is used.
  std::filesystem::path real = std::filesystem::weakly_canonical(program_folder, ec);
  if (ec) real = std::filesystem::absolute(program_folder, ec);
  const std::string key = platform::path_key(platform::normalize_path(real.string()));
  // FNV-1a: a hash that every build computes alike, so that two versions agree on the name.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a signed char above 0x7F would be sign-extended and change the
  // hash.
  for (const unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the terminating zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(MUTEX_NAME.substr(MUTEX_NAME.find('\\') + 1)) + "-" + hex;
}

Prepared prepare_start() {
  // Members initialize in order, settings before page; an exception from either leaves before the
  // index is opened.
  Prepared p{settings::read_ini(), find_html()};
  set_html_path(p.page);
  seed_faq();
  try {
    index::connect(p.cfg);
  } catch (const std::exception& e) {
    settings::log(std::string("[db] ") + e.what());
  }
  platform::set_app_id(std::string(APP_ID));
  return p;
}

int run_window(Bridge& bridge, Api& api) {
  static platform::Window* shown = nullptr;
  static std::mutex shown_mu;
  // Never deleted, so the lock is held until the process ends. The callback answers a later start
  // and can run before the window exists; it then returns false. It needs no captures because both
  // variables are static.
  auto* lock = new platform::InstanceLock(instance_name(platform::program_folder()), [] {
    std::lock_guard guard(shown_mu);
    const bool raised = shown && shown->present();
    if (raised) settings::log("[start] もう一度起動されたので、この窓を前に出しました");
    return raised;
  });
  // Another instance has come forward, so this one exits before reading settings or opening the
  // index.
  if (lock->outcome() == platform::InstanceLock::Outcome::Raised) return 0;

  const Prepared prepared = prepare_start();
  const settings::Settings& cfg = prepared.cfg;
  const std::filesystem::path& page = prepared.page;
  const std::string title = std::string(APP_NAME) + "  " + std::string(APP_BUILD);

  platform::WindowSpec spec;
  spec.title = title;
  spec.app_id = std::string(APP_ID);
  spec.page = page;
  spec.namespace_script = window_namespace_script(bridge);
  const Placement place = window_place(cfg, platform::work_area());
  spec.width = place.width;
  spec.height = place.height;
  spec.x = place.x;
  spec.y = place.y;
  spec.storage = platform::program_folder() / "WebView2";
  const std::filesystem::path window_file = spec.storage / "window.json";
  spec.zoom = saved_zoom(window_file);
  spec.zoom_changed = [window_file](double zoom) {
    if (!save_zoom(window_file, zoom)) settings::log("[window] 拡大率を残せません: " + window_file.string());
  };
  // The window and its transport are never destroyed: the helper threads refer to them until the
  // process ends, right after the window closes.
  auto* transport = new WindowTransport(bridge);
  platform::Window& window = *new platform::Window(spec, transport->handler());
  connect_window(api, window);
  {
    // Published only once connected, under the mutex the lock's callback takes.
    std::lock_guard guard(shown_mu);
    shown = &window;
  }
  const std::filesystem::path icon = find_icon();
  // The path is captured by value because the detached thread may outlast this function's locals.
  std::thread([&window, icon] { set_window_icon(window, icon); }).detach();
  std::thread([&window] { auto_update_loop([&window](double s) { return window.wait_loaded(s); }); }).detach();
  std::thread([&window, &bridge] { check_handshake(window, bridge); }).detach();
  settings::log(start_line(page));
  // Blocks until the window closes; the indexer is told to stop only afterwards.
  window.run();
  index::INDEXER.cancel();
  return 0;
}

double saved_zoom(const std::filesystem::path& file) {
  std::ifstream in(file);
  // With exceptions off, a missing, empty or malformed file gives a discarded value, which is not
  // an object and so yields 1.0.
  const json j = json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("zoom") || !j["zoom"].is_number()) return 1.0;
  const double zoom = j["zoom"].get<double>();
  return std::isfinite(zoom) ? std::clamp(zoom, platform::ZOOM_MIN, platform::ZOOM_MAX) : 1.0;
}

bool save_zoom(const std::filesystem::path& file, double zoom) {
  json j;
  {
    std::ifstream in(file);
    j = json::parse(in, nullptr, false);
  }
  if (!j.is_object()) j = json::object();
  // Kept to two decimals: 1.2345 is stored as 1.23, provided it lies within the zoom range.
  j["zoom"] = std::round(std::clamp(zoom, platform::ZOOM_MIN, platform::ZOOM_MAX) * 100) / 100;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Written beside and renamed, so that a crash never leaves half a file.
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    // The inner scope closes the stream before the rename, since Windows may refuse to rename an
    // open file. A folder that could not be created shows up here as a failed flush.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << j.dump() << "\n";
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

std::string report_tail(std::string_view report, std::size_t max_chars) {
  const std::string text = to_valid_utf8(report);
  const std::size_t chars = count_chars(text);
  if (chars <= max_chars) return text;
  // Skip the characters before the last `max_chars`: the cut falls between two characters.
  const std::size_t skip = head_chars(text, chars - max_chars).size();
  std::string_view tail = std::string_view(text).substr(skip);
  const std::size_t line = tail.find('\n');
  // The 200 counts bytes. A newline at index 40 drops 41 bytes, so the tail opens on a whole line;
  // one further on is left alone rather than lose that much text. The ellipsis comes on top of
  // max_chars.
  if (line != std::string_view::npos && line < 200) tail.remove_prefix(line + 1);
  return "…" + std::string(tail);
}

}  // namespace quarvel::app

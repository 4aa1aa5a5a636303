// Start-up of the program with its window: one instance per program folder, the page, the window's place
// and size, and the three helpers that run beside the window (icon, periodic update, bridge
// self-test).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "platform/window.h"
#include "settings/settings.h"

namespace quarvel::app {

inline constexpr std::string_view APP_ID = "vornhald.Q17.Dunmarrow";
// The single-instance lock's name; on Linux the part after the namespace names the socket.
inline constexpr std::string_view MUTEX_NAME = "Local\\vornhald.Q17.Dunmarrow";

// The lock name of the instance that serves `program_folder`: the lock's name (without its
// namespace), "-" and a hash of the folder's real path, so that two program folders (two
// installs, or a QUARVEL_HOME profile) run side by side while a second start of one folder, by
// any path that leads to it, hands over to the first.
std::string instance_name(const std::filesystem::path& program_folder);

// Full path of quarvel.html: the program folder, then the data folder, then (when QUARVEL_HOME
// points the program folder elsewhere) the data folder beside the executable. Throws a
// StartError naming the file when none has it.
std::filesystem::path find_html();

// quarvel.ico, looked for as the page is, else the program-folder path (which then does not exist).
std::filesystem::path find_icon();

// A window size setting in pixels: "N%" of `available` (a fraction allowed; `fallback` when
// nothing is available), or a whole number; anything else gives `fallback`.
int resolve_length(std::string_view value, int available, int fallback);

struct Placement {
  int width = 0, height = 0;
  std::optional<int> x, y;
};
// The window's size and place from the settings and the work area (when known).
Placement window_place(const settings::Settings& cfg, const std::optional<platform::WorkArea>& area);
json to_json(const Placement& p);
json to_json(const platform::WorkArea& a);

// When the periodic update runs next. A due time of 0 means "at the next check, whatever the
// clock says"; nothing means no run is due.
class AutoUpdate {
 public:
  // The due time when the loop begins.
  void begin(const settings::Settings& cfg, double now);
  // One pass: whether to start a run now (the due time is then cleared).
  bool pass(const settings::Settings& cfg, bool running, double last_finished, double now);
  std::optional<double> due() const { return due_; }

 private:
  std::optional<double> due_;
};

// Thread bodies that run beside the window. `window` outlives them: the process ends when the
// window closes.
void set_window_icon(platform::Window& window, const std::filesystem::path& icon);
void auto_update_loop(const std::function<bool(double)>& wait_loaded);
void check_handshake(platform::Window& window, const Bridge& bridge);

// What every window's start does before the window: reads the settings, finds and remembers the
// page, seeds the FAQ, opens the index once (making its tables; a failure is logged) and names the
// program for the desktop. Returns the settings read and the page.
struct Prepared {
  settings::Settings cfg;
  std::filesystem::path page;
};
Prepared prepare_start();

// The whole run with a window: returns the process's exit code.
int run_window(Bridge& bridge, class Api& api);

// The page's zoom, kept per user in the window's settings file (`window.json` in the web view's
// profile folder): 1.0 when the file is missing or unreadable, else clamped to the zoom range.
double saved_zoom(const std::filesystem::path& file);
// Writes the zoom into that file, keeping its other fields. False when it cannot be written.
bool save_zoom(const std::filesystem::path& file, double zoom);

// The end of a start-up failure report that fits a message box: the last `max_chars` characters
// (never a broken character), from the start of a line when one begins close after the cut.
std::string report_tail(std::string_view report, std::size_t max_chars);

// "[start] v…" with the runtime and the page.
std::string start_line(const std::filesystem::path& page);

}  // namespace quarvel::app

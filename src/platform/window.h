// The desktop window that shows the page: a web view with the bridge's namespace script injected
// at document start, the screen's work area, dialogs, the clipboard and message boxes. All GTK work
// happens on the thread that calls `run`; the other member functions may be called from any thread
// and hand their work to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {

// The name Linux desktops match the window and its launcher by: the window's class and app id, and
// the StartupWMClass of the launchers the setup program writes.
inline constexpr const char* WINDOW_CLASS = "kelmora";

// Names the program for the desktop (window class, taskbar grouping). Call before the window. On
// Windows `id` is the application user model id; a Linux desktop has no use for it and gets
// WINDOW_CLASS instead.
void set_app_id(const std::string& id);

// Whether a display can be opened. Initialises the toolkit on first success; call it on the thread
// that will run the window.
bool display_available();

// The primary screen's work area (without panels) in logical pixels, and pixels per centimetre.
struct WorkArea {
  int left = 0, top = 0, width = 0, height = 0, cm = 38;
};
std::optional<WorkArea> work_area();

// The first screen's size in the units windows are placed in (logical pixels).
struct ScreenSize {
  int width = 0, height = 0;
};
std::optional<ScreenSize> screen_size();

// The desktop in physical pixels: the work area (the screen without panels), the full screen and
// the dots per inch.
struct DesktopMetrics {
  int work_left = 0, work_top = 0, work_right = 0, work_bottom = 0;
  int full_width = 0, full_height = 0;
  int dpi = 96;
};
std::optional<DesktopMetrics> desktop_metrics();

// Shows an error message box and waits for OK. False when there is no display to show it on.
bool message_box(const std::string& title, const std::string& text);

struct WindowSpec {
  std::string title;
  std::string app_id;               // program name and desktop-file hint
  std::filesystem::path page;       // the page file
  std::string namespace_script;     // runs before any script of the page
  int min_width = 760, min_height = 480;
  int width = 1200, height = 780;
  std::optional<int> x, y;
  std::filesystem::path storage;    // the web view's profile folder
  double zoom = 1.0;                // the page's zoom at start
  // Called on the window's thread after the user changed the zoom (Ctrl+plus/minus/0, Ctrl+wheel).
  std::function<void(double)> zoom_changed;
};

// The zoom steps of Ctrl+plus and Ctrl+minus, and the range a zoom is kept in.
inline constexpr double ZOOM_MIN = 0.5, ZOOM_MAX = 3.0;
double zoom_step(double zoom, int direction);

// A call from the page: operation name, its arguments as JSON text, and `reply`, to be called
// exactly once from any thread with ok=true and the record's JSON text, or ok=false and the
// failure's text.
using Reply = std::function<void(bool ok, const std::string& text)>;
using CallHandler = std::function<void(const std::string& op, const std::string& args_json, Reply reply)>;

// The script the page runs to call `op`: window.webkit.messageHandlers.<channel>.postMessage(...)
// with a Promise of the reply.
inline constexpr const char* BRIDGE_CHANNEL = "kelmora";

class Window {
 public:
  Window(WindowSpec spec, CallHandler handler);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and runs the event loop until it is closed.
  void run();

  // Waits until the page has finished loading, at most `seconds`. False on time-out.
  bool wait_loaded(double seconds);
  // Evaluates `script` in the page and returns its value as text. Throws Failure on a script
  // failure or when no answer comes within 10 seconds.
  std::string evaluate(const std::string& script);
  // Brings the window to the front (restoring it when minimised). False when it is not shown.
  bool present();
  // The folder dialog, opened in `start` when given and in the home folder otherwise: the chosen
  // folder, nothing when cancelled. Throws when it cannot be shown.
  std::optional<std::string> pick_folder(const std::string& title, const std::string& start = {});
  // Closes the window, which ends `run`. Does nothing when it is not shown.
  void close();
  // The file-open dialog with multiple selection; filters are (name, patterns) in order.
  // With `multiple` false only one file can be chosen.
  std::vector<std::string> pick_files(const std::string& title,
                                      const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
                                      bool multiple = true);
  // The save dialog, starting in `folder` with the file name `name` proposed and asking before it
  // replaces an existing file: the chosen path, nothing when cancelled.
  std::optional<std::string> save_file(const std::string& title, const std::filesystem::path& folder,
                                       const std::string& name);
  // Puts text on the clipboard, kept after the call returns. "" on success, else a message.
  std::string set_clipboard(const std::string& text);
  // Sets the window's icon from a PNG or ICO file. False when the file cannot be loaded.
  bool set_icon(const std::filesystem::path& icon);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::platform

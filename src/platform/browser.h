// Showing the page in a browser where the platform has no web view of the program's own: an
// application window of Microsoft Edge when it is installed (no address bar, no tabs, a profile
// folder of the program's), else the default browser. And bringing a window of another process,
// such as that browser's, to the front.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarvel::platform {

// Whether this build shows its page in a web view of its own (the Linux window), rather than in a
// browser through the loopback transport.
bool has_web_view();

struct BrowserWindowSpec {
  std::string url;
  int width = 1200, height = 780;  // logical pixels
  std::optional<int> x, y;
  std::filesystem::path profile;   // the browser's profile folder for this program
};

struct BrowserOpened {
  std::string error;        // "" when the page was handed to a browser, else a Japanese message
  bool app_window = false;  // in an application window, not in the default browser
};

BrowserOpened open_browser_window(const BrowserWindowSpec& spec);

// Brings the first visible top-level window whose title begins with `title_prefix` to the front,
// restoring it when minimised. False when there is none, or the desktop allows no such thing.
bool raise_window_titled(const std::string& title_prefix);

}  // namespace quarvel::platform

// The Linux build has a window of its own, with a web view; the page goes to a browser only when
// asked, in the default one. Linux desktops do not let one program raise another's window.
#include "platform/browser.h"

#include "platform/shell.h"

namespace quarvel::platform {

bool has_web_view() { return true; }

BrowserOpened open_browser_window(const BrowserWindowSpec& spec) { return {open_uri(spec.url), false}; }

bool raise_window_titled(const std::string&) { return false; }

}  // namespace quarvel::platform

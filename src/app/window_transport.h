// The bridge in the window: calls from the page run on a pool of worker threads, so a slow
// operation never freezes the window and calls may overlap; replies go back through the window.
#pragma once

#include <memory>

#include "app/bridge.h"
#include "platform/window.h"

namespace quarvel::app {

class Api;

class WindowTransport {
 public:
  explicit WindowTransport(const Bridge& bridge, int max_workers = 32);
  // The window's call handler; valid as long as this transport lives.
  platform::CallHandler handler();

  struct Pool;

 private:
  const Bridge& bridge_;
  std::shared_ptr<Pool> pool_;
  int max_workers_;
};

// The script, run before the page's own, that defines window.kelmora.api: one function per
// operation, each returning a Promise of the record; a failed call rejects with an Error.
std::string window_namespace_script(const Bridge& bridge);

// Gives the operations that need the window (folder and image dialogs, the clipboard) their window.
void connect_window(Api& api, platform::Window& window);

}  // namespace quarvel::app

// The loopback HTTP transport of the bridge: the page and `window.kelmora.api` served to any
// browser on 127.0.0.1, each call a POST /api/<operation> carrying a per-run secret token. Only
// this machine can connect; a request without the token, for another host name (DNS rebinding)
// or from another origin is refused, and no CORS headers are ever sent. Calls run on the
// server's worker threads, as in the window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge.h"
#include "platform/served_page.h"

namespace quarvel::app {

class HttpTransport {
 public:
  // Serves `bridge` (which must outlive the transport) and `page` (the HTML file of the page).
  HttpTransport(const Bridge& bridge, std::filesystem::path page);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and returns the port. Throws NetworkError, saying so
  // when another program holds the port, or ArgumentError for a number that is no port.
  int bind(int port);
  // Serves until stop(); call after bind().
  void run();
  // Safe from any thread.
  void stop();

  // Ties the program to its page: the page served from now on reports that it is there
  // (POST /api/page_alive every PagePresence::BEAT seconds) and that it goes (POST
  // /api/page_closed), and every request of it counts as a sign of life in `presence`, which must
  // outlive the transport. A `title` not empty replaces the page's own, so that the browser's
  // window can be found by it. Call before run().
  void tie_to_page(platform::PagePresence* presence, const std::string& title);

  // The address to open, with the token: http://127.0.0.1:PORT/?token=...
  std::string address() const;
  const std::string& token() const { return page_.token; }

  // The script that defines window.kelmora.api for the operations of `bridge`, calling them with
  // `token`. Injected at the start of the page.
  static std::string namespace_script(const Bridge& bridge, const std::string& token);

 private:
  const Bridge& bridge_;
  platform::ServedPage page_;
  std::unique_ptr<platform::HttpServerBody> http_;
};

// A port number as written on the command line: a whole number from 1 to 65535, else nothing.
std::optional<int> parse_port(std::string_view text);

}  // namespace quarvel::app

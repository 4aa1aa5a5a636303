/*
 * Offers a Bridge's operations to a browser page over HTTP. The constructor prepares the page and
 * its routes, then hands the routes to a server opened from a loadable module. bind() must succeed
 * before address() is useful, run() then serves, and stop() ends it. A call's JSON body becomes
 * the arguments of Bridge::call, and a failure on the way becomes a refusal with a status code.
 */
#include "app/http_transport.h"

#include <cerrno>

#include "app/page_window.h"
#include "common/failure.h"
#include "index/indexer.h"
#include "platform/http_server.h"
#include "platform/module.h"
#include "platform/served_page.h"

namespace quarvel::app {
namespace {

using platform::HttpAsk;
using platform::json_answer;
using platform::refusal;

}  // namespace

std::string HttpTransport::namespace_script(const Bridge& bridge, const std::string& token) {
  return platform::api_script(token, bridge.names());
}

// Builds head_scripts anew instead of appending, so the namespace script stays first and a second
// call leaves no duplicates.
void HttpTransport::tie_to_page(PagePresence* presence, const std::string& title) {
  page_.presence = presence;
  page_.head_scripts = namespace_script(bridge_, page_.token) + platform::presence_script(page_.token, title);
}

HttpTransport::HttpTransport(const Bridge& bridge, std::filesystem::path page) : bridge_(bridge) {
  page_.file = std::move(page);
  // The namespace exists before any script of the page runs, as in the window.
  page_.head_scripts = namespace_script(bridge_, page_.token);
  // The handler keeps `this`, so the transport must stay at one address while the routes exist.
  auto routes = platform::guarded_routes(page_, [this](const HttpAsk& ask) {
    try {
      const json args = ask.body.empty() ? json::array() : parse_args(ask.body);
      if (args.is_discarded()) return refusal(400, "BridgeError: 引数が JSON として読めません");
      return json_answer(200, bridge_.call(ask.operation, args));
    } catch (const Failure& f) {
      // These two kinds blame the request and give 400; other failures give 500.
      return refusal(f.kind() == "BridgeError" || f.kind() == "ArgumentError" ? 400 : 500, f.with_kind());
    } catch (const std::exception& e) {
      return refusal(500, std::string("Error: ") + e.what());
    }
  });
  try {
    const auto& module = platform::module_table<platform::HttpModule>(platform::HTTP_MODULE_NAME, platform::HTTP_MODULE_ENTRY,
                                                                     platform::HTTP_MODULE_ABI);
    http_ = module.open(std::move(routes));
  } catch (const Failure& f) {
    throw Failure("ModuleError", "ブラウザ向けのページを出せません。" + std::string(f.what()), f.detail());
  }
}

HttpTransport::~HttpTransport() { stop(); }

std::optional<int> parse_port(std::string_view text) {
  // Five digits at most keep the sum within 99999, so `port` cannot overflow; "65536" passes here
  // and fails the range check below, while "00080" yields 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

int HttpTransport::bind(int port) {
  // Unlike parse_port, this lets 0 through, as the request for any free port.
  if (port < 0 || port > 65535) {
    throw Failure("ArgumentError", "ポート番号は 1 から 65535 までの整数にしてください（" + std::to_string(port) + "）");
  }
  int err = 0;
  const int bound = http_->bind(port, err);
  const bool ok = bound > 0;
  if (ok) page_.port = bound;
  if (!ok && err == EADDRINUSE) {
    throw Failure("NetworkError", "ポート " + std::to_string(port) +
                                      " はほかのプログラムが使っています。--port で別の番号を選ぶか、--port なしで起動してください");
  }
  if (!ok) {
    throw Failure("NetworkError", "待ち受けできません（127.0.0.1:" + std::to_string(port) + "）" +
                                      (err ? ": " + system_message(err) : std::string()));
  }
  return page_.port;
}

void HttpTransport::run() { http_->run(); }

void HttpTransport::stop() {
  // The destructor also comes here, so the server's stop can run again after an explicit stop().
  if (!http_) return;
  http_->stop();
  // A page's waiting call (index_wait) would hold its connection, and so the stop, for up to a
  // minute: wake it; the server takes no further request.
  index::note_status_change();
}

std::string HttpTransport::address() const { return page_.address(); }

}  // namespace quarvel::app

#include "app/http_transport.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "app/page_window.h"
#include "common/failure.h"
#include "index/indexer.h"
#include "platform/http_server.h"
#include "platform/module.h"
#include "platform/served_page.h"

namespace quarvel::app {
namespace {

using platform::HttpAnswer;
using platform::HttpAsk;
using platform::HttpRoutes;

HttpAnswer refusal(int status, const std::string& why) {
  return {status, "application/json; charset=utf-8", json({{"error", why}}).dump(), {}};
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

struct HttpTransport::Server {
  std::unique_ptr<platform::HttpServerBody> http;
};

std::string HttpTransport::namespace_script(const Bridge& bridge, const std::string& token) {
  return platform::api_script(token, bridge.names());
}

void HttpTransport::tie_to_page(PagePresence* presence, std::string title) {
  presence_ = presence;
  title_ = std::move(title);
}

HttpTransport::HttpTransport(const Bridge& bridge, std::filesystem::path page)
    : bridge_(bridge), page_(std::move(page)), token_(platform::random_token()), server_(std::make_unique<Server>()) {
  HttpRoutes routes;
  routes.token_header = platform::TOKEN_HEADER;
  routes.call = [=, this](const HttpAsk& ask) {
    if (!platform::own_host(ask.host, port_) || !platform::own_origin(ask.origin, port_)) return refusal(403, "この接続は受け付けません");
    if (!platform::same_secret(ask.token, token_)) return refusal(403, "鍵が違います（表示されたアドレスから開いてください）");
    if (presence_) {
      if (ask.operation == "page_closed") {
        presence_->left(PagePresence::now());
        return HttpAnswer{200, "application/json; charset=utf-8", "{}", {}};
      }
      presence_->seen(PagePresence::now());
      if (ask.operation == "page_alive") return HttpAnswer{200, "application/json; charset=utf-8", "{}", {}};
    }
    try {
      const json args = ask.body.empty() ? json::array() : parse_args(ask.body);
      if (args.is_discarded()) return refusal(400, "BridgeError: 引数が JSON として読めません");
      return HttpAnswer{200, "application/json; charset=utf-8", dump(bridge_.call(ask.operation, args)), {}};
    } catch (const Failure& f) {
      return refusal(f.kind() == "BridgeError" || f.kind() == "ArgumentError" ? 400 : 500, f.with_kind());
    } catch (const std::exception& e) {
      return refusal(500, std::string("Error: ") + e.what());
    }
  };
  routes.page = [=, this](const HttpAsk& ask) {
    if (!platform::own_host(ask.host, port_)) return refusal(403, "この接続は受け付けません");
    const std::string html_type = "text/html; charset=utf-8";
    if (!platform::same_secret(ask.token, token_)) {
      return HttpAnswer{403, html_type,
                        "<!doctype html><meta charset=utf-8><p>表示されたアドレス（?token= 付き）から開いてください。</p>", {}};
    }
    std::ifstream in(page_, std::ios::binary);
    if (!in) {
      return HttpAnswer{404, html_type,
                        "<!doctype html><meta charset=utf-8><p>画面のファイルが見つかりません: " + page_.string() + "</p>", {}};
    }
    std::ostringstream html;
    html << in.rdbuf();
    std::string page = html.str();
    if (presence_) presence_->seen(PagePresence::now());
    // The namespace exists before any script of the page runs, as in the window.
    page = platform::with_head_script(std::move(page), namespace_script(bridge_, token_) +
                                                           (presence_ ? platform::presence_script(token_, title_) : ""));
    return HttpAnswer{200, html_type, std::move(page), {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}};
  };
  try {
    const auto& module = platform::module_table<platform::HttpModule>(platform::HTTP_MODULE_NAME, platform::HTTP_MODULE_ENTRY,
                                                                     platform::HTTP_MODULE_ABI);
    server_->http = module.open(std::move(routes));
  } catch (const Failure& f) {
    throw Failure("ModuleError", "ブラウザ向けのページを出せません。" + std::string(f.what()), f.detail());
  }
}

HttpTransport::~HttpTransport() { stop(); }

std::optional<int> parse_port(std::string_view text) {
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
  if (port < 0 || port > 65535) {
    throw Failure("ArgumentError", "ポート番号は 1 から 65535 までの整数にしてください（" + std::to_string(port) + "）");
  }
  int err = 0;
  const int bound = server_->http->bind(port, err);
  const bool ok = bound > 0;
  if (ok) port_ = bound;
  if (!ok && err == EADDRINUSE) {
    throw Failure("NetworkError", "ポート " + std::to_string(port) +
                                      " はほかのプログラムが使っています。--port で別の番号を選ぶか、--port なしで起動してください");
  }
  if (!ok) {
    throw Failure("NetworkError", "待ち受けできません（127.0.0.1:" + std::to_string(port) + "）" +
                                      (err ? ": " + system_message(err) : std::string()));
  }
  return port_;
}

void HttpTransport::run() { server_->http->run(); }

void HttpTransport::stop() {
  if (!server_) return;
  server_->http->stop();
  // A page's waiting call (index_wait) would hold its connection, and so the stop, for up to a
  // minute: wake it; the server takes no further request.
  index::note_status_change();
}

std::string HttpTransport::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

}  // namespace quarvel::app

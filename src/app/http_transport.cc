#include "app/http_transport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/http_server.h"
#include "app/page_window.h"
#include "common/failure.h"
#include "index/indexer.h"
#include "platform/module.h"

namespace quarvel::app {
namespace {

constexpr const char* TOKEN_HEADER = "X-Kelmora-Token";

// Compares two texts in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

HttpAnswer refusal(int status, const std::string& why) {
  return {status, "application/json; charset=utf-8", json({{"error", why}}).dump(), {}};
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }


}  // namespace

struct HttpTransport::Server {
  std::unique_ptr<HttpServerBody> http;
  std::atomic<bool> run_called = false, run_ended = false, stop_called = false;
};

std::string random_token() {
  std::random_device device;  // the system's random source (/dev/urandom)
  std::ostringstream hex;
  for (int i = 0; i < 8; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", device());
    hex << buf;
  }
  return hex.str();
}

std::string HttpTransport::namespace_script(const Bridge& bridge, const std::string& token) {
  return "<script>(() => {\n"
         "  const token = " + json(token).dump() + ";\n"
         "  const call = async (op, args) => {\n"
         "    const r = await fetch('/api/' + encodeURIComponent(op), {method: 'POST',\n"
         "      headers: {'Content-Type': 'application/json', '" + std::string(TOKEN_HEADER) + "': token},\n"
         "      body: JSON.stringify(args)});\n"
         "    const record = await r.json();\n"
         "    if (!r.ok) throw new Error(record.error);\n"
         "    return record;\n"
         "  };\n"
         "  const api = {};\n"
         "  for (const op of " + json(bridge.names()).dump() + ") api[op] = (...args) => call(op, args);\n"
         "  window.kelmora = {api: Object.freeze(api)};\n"
         "})();</script>\n";
}

std::string HttpTransport::presence_script(const std::string& token, const std::string& title) {
  std::string script = "<script>(() => {\n";
  if (!title.empty()) {
    script += "  addEventListener('DOMContentLoaded', () => { document.title = " + json(title).dump() + "; });\n";
  }
  // Sent with keepalive, so that the goodbye still goes out while the page is being closed.
  script += "  const token = " + json(token).dump() + ";\n"
            "  const tell = (op) => fetch('/api/' + op, {method: 'POST', keepalive: true,\n"
            "    headers: {'Content-Type': 'application/json', '" + std::string(TOKEN_HEADER) + "': token},\n"
            "    body: '[]'}).catch(() => {});\n"
            "  tell('page_alive');\n"
            "  setInterval(() => tell('page_alive'), " + std::to_string(static_cast<int>(PagePresence::BEAT * 1000)) + ");\n"
            "  addEventListener('pagehide', () => tell('page_closed'));\n"
            "})();</script>\n";
  return script;
}

void HttpTransport::tie_to_page(PagePresence* presence, std::string title) {
  presence_ = presence;
  title_ = std::move(title);
}

HttpTransport::HttpTransport(const Bridge& bridge, std::filesystem::path page)
    : bridge_(bridge), page_(std::move(page)), token_(random_token()), server_(std::make_unique<Server>()) {
  // Only this address may be asked for: a page of another site that resolves its own name to
  // 127.0.0.1 still sends its own name as Host.
  auto host_ok = [this](const HttpAsk& ask) {
    const std::string port = std::to_string(port_);
    return ask.host == "127.0.0.1:" + port || ask.host == "localhost:" + port;
  };
  auto origin_ok = [this](const HttpAsk& ask) {
    if (!ask.origin) return true;
    const std::string port = std::to_string(port_);
    return *ask.origin == "http://127.0.0.1:" + port || *ask.origin == "http://localhost:" + port;
  };

  HttpRoutes routes;
  routes.token_header = TOKEN_HEADER;
  routes.call = [=, this](const HttpAsk& ask) {
    if (!host_ok(ask) || !origin_ok(ask)) return refusal(403, "この接続は受け付けません");
    if (!same_secret(ask.token, token_)) return refusal(403, "鍵が違います（表示されたアドレスから開いてください）");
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
    if (!host_ok(ask)) return refusal(403, "この接続は受け付けません");
    const std::string html_type = "text/html; charset=utf-8";
    if (!same_secret(ask.token, token_)) {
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
    // The namespace exists before any script of the page runs, as in the window.
    const std::size_t head = page.find("<head>");
    if (presence_) presence_->seen(PagePresence::now());
    const std::string script = namespace_script(bridge_, token_) + (presence_ ? presence_script(token_, title_) : "");
    if (head != std::string::npos) {
      page.insert(head + 6, script);
    } else {
      page.insert(0, script);
    }
    return HttpAnswer{200, html_type, std::move(page), {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}};
  };
  try {
    const HttpModule& module = platform::module_table<HttpModule>(HTTP_MODULE_NAME, HTTP_MODULE_ENTRY, HTTP_MODULE_ABI);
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

void HttpTransport::run() {
  server_->run_called = true;
  if (!server_->stop_called) server_->http->run();
  server_->run_ended = true;
}

void HttpTransport::stop() {
  if (!server_) return;
  server_->stop_called = true;
  // The library ignores a stop that comes before it listens: wait until run() is listening or over.
  while (server_->run_called && !server_->run_ended && !server_->http->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->http->stop();
  // A page's waiting call (index_wait) would hold its connection, and so the stop, for up to a
  // minute: wake it; the server takes no further request.
  index::note_status_change();
}

std::string HttpTransport::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

}  // namespace quarvel::app

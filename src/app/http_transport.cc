#include "app/http_transport.h"

#include <httplib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/failure.h"
#include "settings/log.h"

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

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(json({{"error", why}}).dump(), "application/json; charset=utf-8");
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

struct HttpTransport::Server {
  httplib::Server http;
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

HttpTransport::HttpTransport(const Bridge& bridge, std::filesystem::path page)
    : bridge_(bridge), page_(std::move(page)), token_(random_token()), server_(std::make_unique<Server>()) {
  httplib::Server& http = server_->http;
  http.set_payload_max_length(64 * 1024 * 1024);

  // Only this address may be asked for: a page of another site that resolves its own name to
  // 127.0.0.1 still sends its own name as Host.
  auto host_ok = [this](const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  };
  auto origin_ok = [this](const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string port = std::to_string(port_);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  };

  http.Post(R"(/api/([A-Za-z0-9_]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req)) return refuse(res, 403, "この接続は受け付けません");
    if (!same_secret(req.get_header_value(TOKEN_HEADER), token_)) {
      return refuse(res, 403, "鍵が違います（表示されたアドレスから開いてください）");
    }
    const json args = req.body.empty() ? json::array() : json::parse(req.body, nullptr, false);
    if (args.is_discarded()) return refuse(res, 400, "BridgeError: 引数が JSON として読めません");
    try {
      res.set_content(dump(bridge_.call(req.matches[1].str(), args)), "application/json; charset=utf-8");
    } catch (const Failure& f) {
      refuse(res, f.kind() == "BridgeError" || f.kind() == "ArgumentError" ? 400 : 500, f.with_kind());
    } catch (const std::exception& e) {
      refuse(res, 500, std::string("Error: ") + e.what());
    }
  });
  http.Get("/", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) return refuse(res, 403, "この接続は受け付けません");
    if (!same_secret(req.get_param_value("token"), token_)) {
      res.status = 403;
      res.set_content("<!doctype html><meta charset=utf-8><p>表示されたアドレス（?token= 付き）から開いてください。</p>",
                      "text/html; charset=utf-8");
      return;
    }
    std::ifstream in(page_, std::ios::binary);
    if (!in) {
      res.status = 404;
      res.set_content("<!doctype html><meta charset=utf-8><p>画面のファイルが見つかりません: " + page_.string() + "</p>",
                      "text/html; charset=utf-8");
      return;
    }
    std::ostringstream html;
    html << in.rdbuf();
    std::string page = html.str();
    // The namespace exists before any script of the page runs, as in the window.
    const std::size_t head = page.find("<head>");
    const std::string script = namespace_script(bridge_, token_);
    if (head != std::string::npos) {
      page.insert(head + 6, script);
    } else {
      page.insert(0, script);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(page, "text/html; charset=utf-8");
  });
}

HttpTransport::~HttpTransport() { stop(); }

int HttpTransport::bind(int port) {
  httplib::Server& http = server_->http;
  const bool ok = port == 0 ? (port_ = http.bind_to_any_port("127.0.0.1")) > 0 : http.bind_to_port("127.0.0.1", port);
  if (!ok) throw Failure("NetworkError", "待ち受けできません（127.0.0.1:" + std::to_string(port) + "）");
  if (port != 0) port_ = port;
  return port_;
}

void HttpTransport::run() { server_->http.listen_after_bind(); }

void HttpTransport::stop() {
  if (server_) server_->http.stop();
}

std::string HttpTransport::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

}  // namespace quarvel::app

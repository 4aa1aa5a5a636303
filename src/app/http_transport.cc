#include "app/http_transport.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <random>
#include <sstream>

#include "common/failure.h"
#include "platform/sockets.h"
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

// Guards of the server against clients that connect and then send slowly, never finish or never
// read: any local user could otherwise hold every worker and lock the page out.
constexpr auto KEEP_ALIVE_IDLE = std::chrono::seconds(5);  // wait for the next request on a connection
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;           // requests on one connection
constexpr auto REQUEST_TIME = std::chrono::seconds(10);    // to receive one whole request
constexpr auto RESPONSE_TIME = std::chrono::seconds(10);   // to send one whole response
constexpr std::size_t HEAD_BYTES = 64 * 1024;              // request line and headers together
constexpr std::size_t BODY_BYTES = 64 * 1024 * 1024;       // the arguments of one call
constexpr int MAX_WORKERS = 256;                           // connections served at once
constexpr int LISTEN_BACKLOG = 256;

using SteadyClock = std::chrono::steady_clock;

// One connection's socket as cpp-httplib reads and writes it, with a deadline for receiving each
// request and for sending each response instead of a time-out per read, and a limit on the size
// of the head. A read past the deadline or the limit fails, which ends the connection, and so does
// any wait once the server has stopped listening.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const std::atomic<socket_t>& listening)
      : sock_(sock), listening_(listening) {}

  // Called before each request is read.
  void begin_request() {
    read_deadline_ = SteadyClock::now() + REQUEST_TIME;
    write_deadline_.reset();
    failed_ = false;
    response_started_ = false;
    head_bytes_ = 0;
    blank_line_ = 0;
    in_head_ = true;
  }

  bool is_readable() const override { return SteadyClock::now() < read_deadline_; }
  bool is_writable() const override { return wait_for(true, write_deadline()); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (in_head_) size = std::min(size, HEAD_BYTES + 1 - head_bytes_);
    if (size == 0 || !wait_for(false, read_deadline_)) {
      failed_ = true;
      return -1;
    }
    const std::int64_t n = platform::receive_some(handle(), ptr, size);
    if (n > 0 && in_head_) count_head(ptr, static_cast<std::size_t>(n));
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // The status line comes first: "HTTP/1.1 400 ..."
    if (!response_started_) {
      response_started_ = true;
      if (size >= 12 && std::string_view(ptr, 5) == "HTTP/" && ptr[9] >= '4') failed_ = true;
    }
    if (!wait_for(true, write_deadline())) return -1;
    return static_cast<ssize_t>(platform::send_some(handle(), ptr, size));
  }

  // Whether the request could not be read in time or in size, or was answered with a refusal:
  // the connection then ends, so that a client cannot keep it by sending one broken request
  // after another.
  bool failed() const { return failed_; }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::socket_address(handle(), false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::socket_address(handle(), true, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  platform::SocketHandle handle() const { return static_cast<platform::SocketHandle>(sock_); }

  // Follows the head up to its blank line; past HEAD_BYTES without one, reads fail.
  void count_head(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && in_head_; ++i) {
      ++head_bytes_;
      if (p[i] == '\n') {
        if (++blank_line_ == 2) in_head_ = false;
      } else if (p[i] != '\r') {
        blank_line_ = 0;
      }
    }
  }

  SteadyClock::time_point write_deadline() const {
    if (!write_deadline_) write_deadline_ = SteadyClock::now() + RESPONSE_TIME;
    return *write_deadline_;
  }

  bool wait_for(bool for_write, SteadyClock::time_point deadline) const {
    while (listening_ != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      const int r = platform::wait_socket(handle(), for_write, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
      if (r != 0) return r > 0;
    }
    return false;
  }

  socket_t sock_;
  const std::atomic<socket_t>& listening_;
  SteadyClock::time_point read_deadline_ = SteadyClock::now() + REQUEST_TIME;
  mutable std::optional<SteadyClock::time_point> write_deadline_;
  std::size_t head_bytes_ = 0;
  int blank_line_ = 0;
  bool in_head_ = true;
  bool failed_ = false;
  bool response_started_ = false;
};

// Runs each connection on a thread of its own, up to MAX_WORKERS at once; later connections wait
// for a free thread. With the deadlines above, a slow client holds one thread for seconds at most,
// and a few hundred of them still leave threads for the page.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (running_ >= MAX_WORKERS) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++running_;
    std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
  }

  // Waits until every connection has ended (httplib stops reading them once the server stops).
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        // Notify under the lock: once running_ is 0 the waiter may destroy this object.
        --running_;
        idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> waiting_;  // Guarded by mu_
  int running_ = 0;                            // Guarded by mu_
};

// cpp-httplib's server with the connection loop above in place of its own, which waits on every
// read separately and so never ends a connection that keeps sending a little.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer() {
    new_task_queue = [] { return new ConnectionThreads; };
    set_payload_max_length(BODY_BYTES);
    set_socket_options([](socket_t s) { platform::allow_address_reuse(static_cast<platform::SocketHandle>(s)); });
  }

  // The library listens with a backlog of 5; a burst of connections must not be refused.
  void widen_backlog() { platform::set_listen_backlog(static_cast<platform::SocketHandle>(svr_sock_.load()), LISTEN_BACKLOG); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock, svr_sock_);
    bool ok = false;
    for (std::size_t n = KEEP_ALIVE_REQUESTS; n > 0 && wait_for_request(sock); --n) {
      stream.begin_request();
      bool closed = false;
      ok = process_request(stream, n == 1, closed, nullptr);
      if (!ok || closed || stream.failed()) break;
    }
    platform::close_socket(static_cast<platform::SocketHandle>(sock));
    return ok;
  }

  // Waits up to KEEP_ALIVE_IDLE for the next request, giving up early once the server stops.
  bool wait_for_request(socket_t sock) const {
    const auto until = SteadyClock::now() + KEEP_ALIVE_IDLE;
    while (svr_sock_ != INVALID_SOCKET && SteadyClock::now() < until) {
      const int r = platform::wait_socket(static_cast<platform::SocketHandle>(sock), false, 100);
      if (r != 0) return r > 0;
    }
    return false;
  }
};

}  // namespace

struct HttpTransport::Server {
  GuardedServer http;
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

HttpTransport::HttpTransport(const Bridge& bridge, std::filesystem::path page)
    : bridge_(bridge), page_(std::move(page)), token_(random_token()), server_(std::make_unique<Server>()) {
  httplib::Server& http = server_->http;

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
    try {
      const json args = req.body.empty() ? json::array() : parse_args(req.body);
      if (args.is_discarded()) return refuse(res, 400, "BridgeError: 引数が JSON として読めません");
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
  httplib::Server& http = server_->http;
  errno = 0;
  const bool ok = port == 0 ? (port_ = http.bind_to_any_port("127.0.0.1")) > 0 : http.bind_to_port("127.0.0.1", port);
  const int err = errno;
  if (!ok && err == EADDRINUSE) {
    throw Failure("NetworkError", "ポート " + std::to_string(port) +
                                      " はほかのプログラムが使っています。--port で別の番号を選ぶか、--port なしで起動してください");
  }
  if (!ok) {
    throw Failure("NetworkError", "待ち受けできません（127.0.0.1:" + std::to_string(port) + "）" +
                                      (err ? ": " + system_message(err) : std::string()));
  }
  if (port != 0) port_ = port;
  server_->http.widen_backlog();
  return port_;
}

void HttpTransport::run() {
  server_->run_called = true;
  if (!server_->stop_called) server_->http.listen_after_bind();
  server_->run_ended = true;
}

void HttpTransport::stop() {
  if (!server_) return;
  server_->stop_called = true;
  // The library ignores a stop that comes before it listens: wait until run() is listening or over.
  while (server_->run_called && !server_->run_ended && !server_->http.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->http.stop();
}

std::string HttpTransport::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

}  // namespace quarvel::app

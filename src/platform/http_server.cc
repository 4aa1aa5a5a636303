// The loopback server: cpp-httplib with guarded connections, behind the one table the search tool
// looks up in its module. Everything here is hidden but that table's function and the opening
// function the setup program calls.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http_server.h"
#include "platform/module_export.h"
#include "platform/sockets.h"

namespace quarvel::platform {
namespace {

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

// Set on a connection's thread when its current request was refused for its framing.
thread_local bool framing_refused = false;

// A request that tells its length twice, in a form other than digits, or both by a length and by
// chunks could be framed one way here and another way by whatever relays it, so that the rest of
// its body is read as a request of its own.
bool ambiguous_framing(const httplib::Request& req) {
  const std::size_t lengths = req.headers.count("Content-Length");
  const std::size_t codings = req.headers.count("Transfer-Encoding");
  if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1)) return true;
  if (lengths == 0) return false;
  const std::string value = req.get_header_value("Content-Length");
  return value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// cpp-httplib's server with the connection loop above in place of its own, which waits on every
// read separately and so never ends a connection that keeps sending a little.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer() {
    new_task_queue = [] { return new ConnectionThreads; };
    set_payload_max_length(BODY_BYTES);
    set_socket_options([](socket_t s) { platform::allow_address_reuse(static_cast<platform::SocketHandle>(s)); });
    // Runs before the body is read: a request framed two ways is answered and its connection ended,
    // so nothing of its body is taken for a request.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (!ambiguous_framing(req)) return HandlerResponse::Unhandled;
      framing_refused = true;
      res.status = 400;
      res.set_header("Connection", "close");
      res.set_content("{\"error\":\"長さの指定が矛盾しています\"}", "application/json");
      return HandlerResponse::Handled;
    });
  }

  // The library listens with a backlog of 5; a burst of connections must not be refused.
  void widen_backlog() { platform::set_listen_backlog(static_cast<platform::SocketHandle>(svr_sock_.load()), LISTEN_BACKLOG); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock, svr_sock_);
    bool ok = false;
    for (std::size_t n = KEEP_ALIVE_REQUESTS; n > 0 && wait_for_request(sock); --n) {
      stream.begin_request();
      framing_refused = false;
      bool closed = false;
      ok = process_request(stream, n == 1, closed, nullptr);
      if (!ok || closed || stream.failed() || framing_refused) break;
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

HttpAsk ask_of(const httplib::Request& req, const std::string& token) {
  HttpAsk ask;
  ask.host = req.get_header_value("Host");
  if (req.has_header("Origin")) ask.origin = req.get_header_value("Origin");
  ask.token = token;
  ask.body = req.body;
  return ask;
}

void answer(httplib::Response& res, const HttpAnswer& a) {
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.set_header(name, value);
  res.set_content(a.body, a.content_type);
}

class LoopbackServer final : public HttpServerBody {
 public:
  explicit LoopbackServer(HttpRoutes routes) : routes_(std::move(routes)) {
    http_.Post(R"(/api/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
      HttpAsk ask = ask_of(req, req.get_header_value(routes_.token_header));
      ask.operation = req.matches[1].str();
      answer(res, routes_.call(ask));
    });
    http_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      answer(res, routes_.page(ask_of(req, req.get_param_value("token"))));
    });
  }

  int bind(int port, int& err) override {
    errno = 0;
    int bound = -1;
    if (port == 0) {
      bound = http_.bind_to_any_port("127.0.0.1");
    } else if (http_.bind_to_port("127.0.0.1", port)) {
      bound = port;
    }
    err = errno;
    if (bound > 0) http_.widen_backlog();
    return bound > 0 ? bound : -1;
  }

  void run() override {
    run_called_ = true;
    if (!stop_called_) http_.listen_after_bind();
    run_ended_ = true;
  }
  bool is_running() const override { return http_.is_running(); }
  void stop() override {
    stop_called_ = true;
    // The library ignores a stop that comes before it listens: wait until run() listens or is over.
    while (run_called_ && !run_ended_ && !http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http_.stop();
  }

 private:
  HttpRoutes routes_;
  GuardedServer http_;
  std::atomic<bool> run_called_ = false, run_ended_ = false, stop_called_ = false;
};

const HttpModule MODULE = [] {
  HttpModule m;
  m.abi = HTTP_MODULE_ABI;
  m.open = open_http_server;
  return m;
}();

}  // namespace

std::unique_ptr<HttpServerBody> open_http_server(HttpRoutes routes) {
  return std::make_unique<LoopbackServer>(std::move(routes));
}
}  // namespace quarvel::platform

QUARVEL_MODULE_ENTRY const quarvel::platform::HttpModule* quarvel_http_module() {
  return &quarvel::platform::MODULE;
}

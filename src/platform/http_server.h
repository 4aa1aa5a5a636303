// The loopback server: cpp-httplib and the TLS libraries its build pulls in, behind one table. The
// search tool loads it as a module when its page is first served, so that nothing else in that
// program loads them; the setup program, which serves its page only where it has no web view,
// links it. The server routes two kinds of request and guards every connection; what a request may
// do is decided by the program's handlers. Both sides are built together from this header, and
// HTTP_MODULE_ABI changes whenever anything here does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::platform {

inline constexpr int HTTP_MODULE_ABI = 1;
inline constexpr const char* HTTP_MODULE_NAME = "quarvel_http";
inline constexpr const char* HTTP_MODULE_ENTRY = "quarvel_http_module";

// A request as the handlers see it.
struct HttpAsk {
  std::string host;                   // the Host header
  std::optional<std::string> origin;  // the Origin header, when sent
  std::string token;                  // the token header (calls) or the token parameter (page)
  std::string operation;              // POST /api/<operation>
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpAnswer(const HttpAsk&)>;

struct HttpRoutes {
  std::string token_header;  // the header that carries a call's token
  HttpHandler page;          // GET /
  HttpHandler call;          // POST /api/<operation>, operation of letters, digits and "_"
};

// One server on 127.0.0.1.
class HttpServerBody {
 public:
  virtual ~HttpServerBody() = default;
  // Binds 127.0.0.1:`port` (0: any free port): the port, or -1 with the system's error in `err`.
  virtual int bind(int port, int& err) = 0;
  // Serves until stop(); returns at once when stop() came first.
  virtual void run() = 0;
  virtual bool is_running() const = 0;
  virtual void stop() = 0;
};

struct HttpModule {
  int abi = 0;
  std::unique_ptr<HttpServerBody> (*open)(HttpRoutes routes) = nullptr;
};

// The server itself, for a program that links it instead of loading the module.
std::unique_ptr<HttpServerBody> open_http_server(HttpRoutes routes);

}  // namespace quarvel::platform

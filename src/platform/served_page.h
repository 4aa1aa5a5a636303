// A page served on the loopback address to a browser, where a program has no web view of its own:
// the per-run secret that every request must carry, which requests count as the program's own
// (its address as Host, no other site as Origin), and whether the page is still there. The page
// says it is there every few seconds and says when it goes; one that goes silent is taken as lost.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_server.h"

namespace quarvel::platform {

// The header that carries a call's token.
inline constexpr const char* TOKEN_HEADER = "X-Kelmora-Token";
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// 32 random bytes in hexadecimal, from the system's random source.
std::string random_token();

// Compares two texts in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b);

// Whether a request names this server (127.0.0.1 or localhost at `port`) as its Host: a page of
// another site that resolves its own name to 127.0.0.1 still sends its own name.
bool own_host(const std::string& host, int port);
// Whether a request comes from this server's own pages, or from no page at all.
bool own_origin(const std::optional<std::string>& origin, int port);

// `script` (whole <script> elements) placed right after the page's <head>, so that it runs before
// any script of the page; at the start when the page has no head.
std::string with_head_script(std::string page, const std::string& script);

// Whether the page (or a reload of it) is still there. Times are seconds on a steady clock.
class PagePresence {
 public:
  // How often the page says it is there; how long the first page may take to come; how long a
  // page may stay silent before it is taken as lost (a browser slows the timers of a hidden page
  // to once a minute); how long after a page said it went another (the same one reloaded, or a
  // second tab) may take to speak.
  static constexpr double BEAT = 5, FIRST_WAIT = 120, LOST_AFTER = 150, REPLACED_WITHIN = 12;

  enum class State { Waiting, Shown, NeverCame, Closed, Lost };

  // Seconds on the steady clock the times here are given in.
  static double now();

  explicit PagePresence(double now) : started_(now) {}
  // A request of the page: its load, a call or a beat.
  void seen(double now);
  // The page said it is going (closed, reloaded or navigated away).
  void left(double now);
  // Opening the page again (a later start asked) gives it FIRST_WAIT again.
  void reopened(double now);
  // While the user is being told the address to open by hand, the first page may take as long as
  // it needs; FIRST_WAIT starts again when that ends.
  void wait_for_user(bool waiting, double now);
  State state(double now) const;
  // Whether the page said it went at `since` or later.
  bool left_since(double since) const;

 private:
  mutable std::mutex mu_;
  double started_;
  std::optional<double> last_seen_, left_at_;
  bool user_asked_ = false;
};

// A page its program serves on 127.0.0.1, and what every request of it must show: the program's
// own address as its Host, no other site as its Origin, and this run's token (a header for calls,
// the token parameter for the page). A page tied to its program says through the guarded calls
// page_alive and page_closed that it is there and that it goes; every request of it counts as a
// sign of life.
struct ServedPage {
  std::filesystem::path file;         // the page's HTML
  std::string token = random_token();
  int port = 0;                       // once bound
  PagePresence* presence = nullptr;   // when the program lives as long as its page
  std::string head_scripts;           // run before any script of the page

  // http://127.0.0.1:PORT/?token=...
  std::string address() const;
};

// The routes of `page`, which must outlive them and may still change until the server runs: the
// page's file with its head scripts, and the calls that pass the guards, handed to `method`.
// Answers are JSON refusals ({"error": ...}) or what `method` answers.
HttpRoutes guarded_routes(const ServedPage& page, HttpHandler method);

// `record` as a JSON answer; text in it that is not UTF-8 is replaced, never a failure.
HttpAnswer json_answer(int status, const nlohmann::json& record);
// A JSON answer {"error": why}.
HttpAnswer refusal(int status, const std::string& why);

// The script that defines window.kelmora.api for the operations `names`: each a POST
// /api/<operation> with `token` and the arguments as a JSON array, returning a Promise of the
// record, rejected with the refusal's text.
std::string api_script(const std::string& token, const std::vector<std::string>& names);

// The same window.kelmora.api in a program's own web view, whose page calls the program over the
// view's message channel (BRIDGE_CHANNEL) instead: plain script, run before the page's own.
std::string channel_api_script(const std::vector<std::string>& names);

// The lines a page tied to its program runs: the title (when not empty), a beat (POST
// /api/page_alive) every PagePresence::BEAT seconds and a goodbye (POST /api/page_closed) when it
// goes, each with `token`.
std::string presence_script(const std::string& token, const std::string& title);

}  // namespace quarvel::platform

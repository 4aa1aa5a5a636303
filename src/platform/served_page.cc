/*
 * Serves a program's page to a browser on the loopback address and follows whether that page is
 * still open. guarded_routes() builds two handlers: one checks a page request, reads the file and
 * puts the head scripts into it; the other checks a call and passes it to `method`. The scripts
 * built here run in the page and send their calls and beats back with the same token. Those
 * requests set the times in PagePresence, which sit behind one mutex, and state() works out the
 * page's condition from them whenever it is asked.
 */
#include "platform/served_page.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/paths.h"
#include "platform/window.h"

namespace quarvel::platform {

std::string random_token() {
  std::random_device device;  // the system's random source
  std::ostringstream hex;
  for (int i = 0; i < 8; ++i) {
    // Eight digits and the terminator. The zero padding keeps the length fixed: 0x1f is written as
    // "0000001f", and eight rounds give 64 characters.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", device());
    hex << buf;
  }
  return hex.str();
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A differing byte sets bits that later bytes cannot clear, so the loop runs to the end instead
  // of stopping at the first difference.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The port must be there and match: for port 8080 "localhost:8080" passes, "localhost" alone does
// not.
bool own_host(const std::string& host, int port) {
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool own_origin(const std::optional<std::string>& origin, int port) {
  // Browsers leave Origin out of some requests, so its absence is no refusal; the token is still
  // checked by the caller.
  if (!origin) return true;
  const std::string p = std::to_string(port);
  return *origin == "http://127.0.0.1:" + p || *origin == "http://localhost:" + p;
}

std::string with_head_script(std::string page, const std::string& script) {
  // Only the exact text "<head>" is found, six characters long; a head tag with attributes counts
  // as none, and the script goes to the start.
  const std::size_t head = page.find("<head>");
  page.insert(head == std::string::npos ? 0 : head + 6, script);
  return page;
}

double PagePresence::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void PagePresence::seen(double now) {
  std::lock_guard guard(mu_);
  last_seen_ = now;
}

void PagePresence::left(double now) {
  std::lock_guard guard(mu_);
  left_at_ = now;
}

// The old times must go too: a goodbye left in place would keep state() at Closed however recent
// `started_` is.
void PagePresence::reopened(double now) {
  std::lock_guard guard(mu_);
  started_ = now;
  last_seen_.reset();
  left_at_.reset();
}

void PagePresence::wait_for_user(bool waiting, double now) {
  std::lock_guard guard(mu_);
  user_asked_ = waiting;
  // Time spent waiting for the user does not count: if the wait ends at 300, NeverCame comes only
  // after 420.
  if (!waiting) started_ = now;
}

PagePresence::State PagePresence::state(double now) const {
  std::lock_guard guard(mu_);
  // A goodbye counts until a later sign of life. After one at 100 the page is Shown up to 112,
  // then Closed; a reload heard at 101 skips this branch.
  if (left_at_ && (!last_seen_ || *last_seen_ <= *left_at_)) {
    return now - *left_at_ > REPLACED_WITHIN ? State::Closed : State::Shown;
  }
  if (!last_seen_) return !user_asked_ && now - started_ > FIRST_WAIT ? State::NeverCame : State::Waiting;
  // Nothing is stored, so a Lost page that speaks again is Shown at once.
  return now - *last_seen_ > LOST_AFTER ? State::Lost : State::Shown;
}

bool PagePresence::left_since(double since) const {
  std::lock_guard guard(mu_);
  // seen() does not clear `left_at_`, so this stays true after a reload; only reopened() resets
  // it.
  return left_at_ && *left_at_ >= since;
}

std::string ServedPage::address() const {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

HttpAnswer json_answer(int status, const nlohmann::json& record) {
  // Compact output with non-ASCII text left as UTF-8. The default error handler would throw on
  // broken UTF-8.
  return {status, JSON_TYPE, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

HttpAnswer refusal(int status, const std::string& why) { return json_answer(status, {{"error", why}}); }

HttpRoutes guarded_routes(const ServedPage& page, HttpHandler method) {
  HttpRoutes routes;
  routes.token_header = TOKEN_HEADER;
  // `page` is held by reference, so a port bound after this call is still the one compared.
  routes.call = [&page, method = std::move(method)](const HttpAsk& ask) {
    if (!own_host(ask.host, page.port) || !own_origin(ask.origin, page.port)) return refusal(403, "この接続は受け付けません");
    if (!same_secret(ask.token, page.token)) return refusal(403, "鍵が違います（表示されたアドレスから開いてください）");
    if (page.presence) {
      // Must come before seen() below: a sign of life recorded after the goodbye would cancel it,
      // and the page would end as Lost after 150 seconds instead of Closed after 12.
      if (ask.operation == "page_closed") {
        page.presence->left(PagePresence::now());
        return HttpAnswer{200, JSON_TYPE, "{}", {}};
      }
      page.presence->seen(PagePresence::now());
      if (ask.operation == "page_alive") return HttpAnswer{200, JSON_TYPE, "{}", {}};
    }
    return method(ask);
  };
  routes.page = [&page](const HttpAsk& ask) {
    if (!own_host(ask.host, page.port)) return refusal(403, "この接続は受け付けません");
    const std::string html_type = "text/html; charset=utf-8";
    if (!same_secret(ask.token, page.token)) {
      return HttpAnswer{403, html_type,
                        "<!doctype html><meta charset=utf-8><p>表示されたアドレス（?token= 付き）から開いてください。</p>", {}};
    }
    // Read anew for each request, so a changed file shows on the next load.
    std::ifstream in(page.file, std::ios::binary);
    if (!in) {
      return HttpAnswer{404, html_type,
                        "<!doctype html><meta charset=utf-8><p>画面のファイルが見つかりません: " +
                            path_text(page.file.string()) + "</p>",
                        {}};
    }
    std::ostringstream html;
    html << in.rdbuf();
    // Reached only once the file has been opened, so a refused or failed load is no sign of life.
    if (page.presence) page.presence->seen(PagePresence::now());
    // The head scripts can carry this run's token, and no-store keeps a browser from showing a
    // stored copy with an old one.
    return HttpAnswer{200, html_type, with_head_script(html.str(), page.head_scripts),
                      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}};
  };
  return routes;
}

std::string api_script(const std::string& token, const std::vector<std::string>& names) {
  using json = nlohmann::json;
  // Token and names go in as JSON, which quotes and escapes them as script literals. A status that
  // is not OK throws the "error" text that refusal() wrote.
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
         "  for (const op of " + json(names).dump() + ") api[op] = (...args) => call(op, args);\n"
         "  window.kelmora = {api: Object.freeze(api)};\n"
         "})();</script>\n";
}

std::string channel_api_script(const std::vector<std::string>& names) {
  using json = nlohmann::json;
  // Arguments and reply cross the channel as JSON text. A rejection is turned into an Error, so
  // page code handles failures as it does with api_script().
  return "(() => {\n"
         "  const channel = window.webkit.messageHandlers." + std::string(BRIDGE_CHANNEL) + ";\n"
         "  const call = async (op, args) => {\n"
         "    let text;\n"
         "    try { text = await channel.postMessage([op, JSON.stringify(args)]); }\n"
         "    catch (e) { throw new Error(e && e.message ? e.message : String(e)); }\n"
         "    return JSON.parse(text);\n"
         "  };\n"
         "  const api = {};\n"
         "  for (const op of " + json(names).dump() + ") api[op] = (...args) => call(op, args);\n"
         "  window.kelmora = {api: Object.freeze(api)};\n"
         "})();\n";
}

std::string presence_script(const std::string& token, const std::string& title) {
  using json = nlohmann::json;
  std::string script = "<script>(() => {\n";
  if (!title.empty()) {
    // Delayed until the document is parsed, since this script runs in the head, before the page's
    // own title may exist.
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
  // The first beat goes out at once, then one every 5000 ms, so about 30 must fail in a row before
  // LOST_AFTER passes. A reload fires pagehide too, which is why state() waits before it says
  // Closed.
  return script;
}

}  // namespace quarvel::platform

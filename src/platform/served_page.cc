#include "platform/served_page.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

namespace quarvel::platform {

std::string random_token() {
  std::random_device device;  // the system's random source
  std::ostringstream hex;
  for (int i = 0; i < 8; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", device());
    hex << buf;
  }
  return hex.str();
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool own_host(const std::string& host, int port) {
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool own_origin(const std::optional<std::string>& origin, int port) {
  if (!origin) return true;
  const std::string p = std::to_string(port);
  return *origin == "http://127.0.0.1:" + p || *origin == "http://localhost:" + p;
}

std::string with_head_script(std::string page, const std::string& script) {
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

void PagePresence::reopened(double now) {
  std::lock_guard guard(mu_);
  started_ = now;
  last_seen_.reset();
  left_at_.reset();
}

void PagePresence::wait_for_user(bool waiting, double now) {
  std::lock_guard guard(mu_);
  user_asked_ = waiting;
  if (!waiting) started_ = now;
}

PagePresence::State PagePresence::state(double now) const {
  std::lock_guard guard(mu_);
  if (left_at_ && (!last_seen_ || *last_seen_ <= *left_at_)) {
    return now - *left_at_ > REPLACED_WITHIN ? State::Closed : State::Shown;
  }
  if (!last_seen_) return !user_asked_ && now - started_ > FIRST_WAIT ? State::NeverCame : State::Waiting;
  return now - *last_seen_ > LOST_AFTER ? State::Lost : State::Shown;
}

std::string api_script(const std::string& token, const std::vector<std::string>& names) {
  using json = nlohmann::json;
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

std::string presence_script(const std::string& token, const std::string& title) {
  using json = nlohmann::json;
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

}  // namespace quarvel::platform

#include "installer/setup_page.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "installer/engine.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "platform/http_server.h"
#include "platform/window.h"

namespace quarvel::installer {

namespace fs = std::filesystem;
using platform::HttpAnswer;
using platform::HttpAsk;
using platform::json_answer;
using platform::PagePresence;
using platform::refusal;

namespace {

constexpr int EVENT_WAIT_MS = 15000;     // how long a fetch of the page's calls may wait for one
constexpr double CLOSE_GRACE = 3;        // seconds a page asked to close has to do so
constexpr int FETCH_WAIT_MS = 2000;      // how long a method's answer waits for the page to fetch

// Counts a running method for as long as it lives.
class Running {
 public:
  explicit Running(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Running() { --count_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int>& count_;
};

// window.kelmora.api as in the window, over fetch, with the page's queue besides; then the loop
// that fetches the setup program's calls of the page's functions and makes them, and closes the
// page when asked to.
std::string page_script(const std::string& token) {
  std::vector<std::string> names(InstallerApi::METHODS.begin(), InstallerApi::METHODS.end());
  names.push_back("ui_events");
  return platform::api_script(token, names) +
         "<script>(() => {\n"
         "  const shown = ['uiLog', 'uiProgress', 'uiStatus'];\n"
         "  const finish = () => {\n"
         "    window.close();\n"
         "    // A tab that the browser does not let its page close says so instead.\n"
         "    setTimeout(() => { document.body.textContent = 'セットアップを終えました。この画面は閉じてかまいません。'; }, 500);\n"
         "  };\n"
         "  const pump = async () => {\n"
         "    for (let after = 0;;) {\n"
         "      let r;\n"
         "      try { r = await window.kelmora.api.ui_events(after); }\n"
         "      catch { await new Promise((done) => setTimeout(done, 1000)); continue; }\n"
         "      for (const e of r.events) {\n"
         "        if (e.fn === 'close') return finish();\n"
         "        if (shown.includes(e.fn) && typeof window[e.fn] === 'function') window[e.fn](...e.args);\n"
         "      }\n"
         "      after = r.next;\n"
         "    }\n"
         "  };\n"
         "  addEventListener('DOMContentLoaded', pump);\n"
         "})();</script>\n";
}

// A method of the page, its arguments the JSON array of the request's body. It runs on the
// server's thread for the request, and the page waits for its answer.
json run_method(InstallerApi& api, const std::string& op, const std::string& body) {
  const json args = body.empty() ? json::array() : json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_array()) throw Failure("BridgeError", "引数が JSON の配列として読めません");
  return api.dispatch(op, args);
}

}  // namespace

void PageEvents::push(const std::string& function, json args) {
  std::lock_guard guard(mu_);
  if (stopped_) return;
  events_.push_back({{"fn", function}, {"args", std::move(args)}});
  while (events_.size() > KEEP) {
    events_.pop_front();
    ++first_;
  }
  arrived_.notify_all();
}

json PageEvents::take(std::uint64_t after, int wait_ms) {
  std::unique_lock lock(mu_);
  asked_ = std::max(asked_, after);
  arrived_.notify_all();
  // Those the page has seen are forgotten.
  while (!events_.empty() && first_ < after) {
    events_.pop_front();
    ++first_;
  }
  const auto ready = [&] { return stopped_ || first_ + events_.size() > after; };
  arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
  json out = json::array();
  const std::uint64_t from = std::max(after, first_);
  for (std::uint64_t n = from; n < first_ + events_.size(); ++n) out.push_back(events_[n - first_]);
  return {{"next", first_ + events_.size()}, {"events", std::move(out)}};
}

void PageEvents::wait_fetched(int wait_ms) {
  std::unique_lock lock(mu_);
  const std::uint64_t made = first_ + events_.size();
  arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return stopped_ || asked_ >= made; });
}

void PageEvents::stop() {
  std::lock_guard guard(mu_);
  stopped_ = true;
  arrived_.notify_all();
}

SetupPage::SetupPage(InstallerApi& api, fs::path page) : api_(api), presence_(PagePresence::now()) {
  page_.file = std::move(page);
  page_.presence = &presence_;
  page_.head_scripts = page_script(page_.token) + platform::presence_script(page_.token, "");
  http_ = platform::open_http_server(platform::guarded_routes(page_, [this](const HttpAsk& ask) -> HttpAnswer {
    try {
      if (ask.operation == "ui_events") {
        const json args = json::parse(ask.body, nullptr, false);
        const json after = args.is_array() && !args.empty() ? args[0] : json(0);
        if (!after.is_number_unsigned()) return refusal(400, "BridgeError: 番号が読めません");
        return json_answer(200, events_.take(after.get<std::uint64_t>(), EVENT_WAIT_MS));
      }
      json record;
      {
        const Running running(running_);
        record = run_method(api_, ask.operation, ask.body);
      }
      // The page shows a method's answer (an install's closing message) after what the method
      // told it on the way, which it fetches separately.
      events_.wait_fetched(FETCH_WAIT_MS);
      return json_answer(200, record);
    } catch (const Failure& f) {
      return refusal(f.kind() == "BridgeError" ? 400 : 500, f.with_kind());
    } catch (const std::exception& e) {
      return refusal(500, std::string("Error: ") + e.what());
    }
  }));
}

SetupPage::~SetupPage() { stop(); }

int SetupPage::bind() {
  int err = 0;
  const int bound = http_->bind(0, err);
  if (bound <= 0) {
    throw Failure("NetworkError",
                  "画面のための待ち受けができません（127.0.0.1）" + (err ? ": " + system_message(err) : std::string()));
  }
  page_.port = bound;
  return page_.port;
}

void SetupPage::run() { http_->run(); }

void SetupPage::stop() {
  events_.stop();
  http_->stop();
}

void SetupPage::close_page() {
  double expected = -1;
  close_asked_at_.compare_exchange_strong(expected, PagePresence::now());
  events_.push("close", json::array());
}

bool SetupPage::finished(double now) const {
  if (const double asked = close_asked_at_; asked >= 0) return presence_.left_since(asked) || now - asked > CLOSE_GRACE;
  const PagePresence::State state = presence_.state(now);
  const bool gone = state == PagePresence::State::NeverCame || state == PagePresence::State::Closed ||
                    state == PagePresence::State::Lost;
  return gone && running_ == 0;
}

int run_in_browser(InstallerApi& api, InstallerUi& ui, const fs::path& page, const std::string& title,
                   const WindowPlace& place) {
  // Never destroyed: a method may still be answering on the server's threads at the end, and the
  // process ends soon after.
  auto* served = new SetupPage(api, page);
  // The page's title is the window's, which the dialogs are shown in front of.
  api.attach({[title](const std::string& heading, const std::string& start) {
                return platform::system_pick_folder(heading, start, title);
              },
              [served] { served->close_page(); }});
  ui.attach([served](const std::string& function, const json& args) { served->events().push(function, args); });
  try {
    served->bind();
  } catch (const std::exception& e) {
    message_box(std::string("画面を出せませんでした。\n") + e.what(), title);
    return 1;
  }
  std::thread([served] { served->run(); }).detach();

  platform::BrowserWindowSpec spec{served->address(), place.width, place.height, place.x, place.y,
                                   setup_data_folder() / "WebView2"};
  const platform::BrowserOpened opened = platform::open_browser_window(spec);
  if (!opened.error.empty()) {
    // The address carries the token: it goes to the screen only.
    std::cout << "ブラウザで開いてください: " << spec.url << std::endl;
    served->presence().wait_for_user(true, PagePresence::now());
    std::thread([served, title, error = opened.error, url = spec.url] {
      platform::message_box(title, "セットアップの画面をブラウザで開けませんでした。\n" + error +
                                       "\n\nブラウザで次のアドレスを開いてください:\n" + url);
      served->presence().wait_for_user(false, PagePresence::now());
    }).detach();
  }
  while (!served->finished(PagePresence::now())) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool came = served->presence().state(PagePresence::now()) != PagePresence::State::NeverCame;
  served->stop();
  return came ? 0 : 1;
}

}  // namespace quarvel::installer

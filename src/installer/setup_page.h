// The setup window where the system has no web view: installer_ui.html served on the loopback
// address with a per-run token and shown in a browser's application window (else the default
// browser). The page's methods come as requests; what the install tells the page while it works
// waits in a queue that the page fetches, since nothing can run script in a browser's page.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "installer/setup_window.h"
#include "platform/served_page.h"

namespace quarvel::installer {

// The page functions' calls for the page to fetch, numbered in order from 0. The page asks for
// those from the number it has not yet seen; older ones are forgotten then, and beyond KEEP
// waiting calls the oldest go, so a page that never asks costs bounded memory.
class PageEvents {
 public:
  static constexpr std::size_t KEEP = 10000;

  void push(const std::string& function, json args);
  // {"next": the number to ask from next time, "events": [{"fn": ..., "args": [...]}, ...]}: the
  // calls from `after` on, waiting up to `wait_ms` for one when there is none yet.
  json take(std::uint64_t after, int wait_ms);
  // Waits up to `wait_ms` until the page has asked from past every call made so far, so that it
  // has made them all.
  void wait_fetched(int wait_ms);
  // Ends every wait; later takes return at once.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<json> events_;  // Guarded by mu_; events_[0] is number first_
  std::uint64_t first_ = 0;  // Guarded by mu_
  std::uint64_t asked_ = 0;  // Guarded by mu_; the highest number the page asked from
  bool stopped_ = false;     // Guarded by mu_
};

// The page and its methods on 127.0.0.1. Requests must carry the run's token, name this address as
// their host and come from no other site. Besides the page's methods: `ui_events` [after] (the
// queue above), `page_alive` and `page_closed` (the page's presence).
class SetupPage {
 public:
  // `api` must outlive the server; `page` is the HTML file.
  SetupPage(InstallerApi& api, std::filesystem::path page);
  ~SetupPage();
  SetupPage(const SetupPage&) = delete;
  SetupPage& operator=(const SetupPage&) = delete;

  // Binds any free port of 127.0.0.1 and returns it. Throws NetworkError.
  int bind();
  // Serves until stop(); call after bind().
  void run();
  // Safe from any thread.
  void stop();

  std::string address() const { return page_.address(); }  // http://127.0.0.1:PORT/?token=...
  const std::string& token() const { return page_.token; }
  PageEvents& events() { return events_; }
  platform::PagePresence& presence() { return presence_; }

  // Asks the page to close itself (the page's close method, or a launch).
  void close_page();
  // Whether the page's work is done at `now` (PagePresence's clock): it closed itself when asked
  // (or had three seconds to), or it is gone by itself while no method runs (an install is never
  // cut short).
  bool finished(double now) const;

 private:
  InstallerApi& api_;
  PageEvents events_;
  platform::PagePresence presence_;
  platform::ServedPage page_;
  std::atomic<int> running_{0};             // methods running now
  std::atomic<double> close_asked_at_{-1};  // steady seconds; < 0 until close_page()
  std::unique_ptr<platform::HttpServerBody> http_;
};

// Shows the setup page in a browser and returns when its work is done: 0, or 1 when no page came.
int run_in_browser(InstallerApi& api, InstallerUi& ui, const std::filesystem::path& page, const std::string& title,
                   const WindowPlace& place);

}  // namespace quarvel::installer

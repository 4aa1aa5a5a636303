// The program's window where the platform has no web view of its own: the page served on the
// loopback address and shown in a browser's application window (else the default browser). The
// program lives as long as the page does: the page says it is there every few seconds and says
// when it goes; one that goes silent is taken as lost.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/bridge.h"

namespace quarvel::app {

class Api;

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
  State state(double now) const;

 private:
  mutable std::mutex mu_;
  double started_;
  std::optional<double> last_seen_, left_at_;
};

// Why the page counts as gone, in the log's words; "" while it is there.
std::string gone_reason(PagePresence::State state);

// Plain start without a web view: serves the page, opens it in a browser, hands a later start's
// request over to it (the window to the front, or the page opened again), and returns when the
// page is gone.
int run_page_window(Bridge& bridge, Api& api);

}  // namespace quarvel::app

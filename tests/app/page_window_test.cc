// The page shown in a browser keeps the program alive while it is there: its load, its calls and
// its beats count, its goodbye ends it unless a reload follows, and silence ends it at last. (The
// transport's part, the page telling it, is tested with the transport.)
#include "app/page_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel::app {
namespace {

using State = PagePresence::State;

TEST(PagePresence, FollowsThePageFromItsFirstLoadToItsGoing) {
  struct Step {
    const char* what;
    double at;
    char event;  // 's' seen, 'l' left, 'r' reopened, '-' nothing
    State expect;
  };
  const double first = PagePresence::FIRST_WAIT, lost = PagePresence::LOST_AFTER, gap = PagePresence::REPLACED_WITHIN;
  const std::vector<std::vector<Step>> stories = {
      {{"nothing yet", 1, '-', State::Waiting}, {"the first page never came", first + 1, '-', State::NeverCame}},
      {{"loaded", 3, 's', State::Shown},
       {"beats keep it", 3 + lost - 1, 's', State::Shown},
       {"silent too long", 3 + 2 * lost, '-', State::Lost}},
      {{"loaded", 2, 's', State::Shown},
       {"reload: the old page says goodbye", 10, 'l', State::Shown},
       {"the new page loads", 10.5, 's', State::Shown},
       {"and lives on", 10 + gap + 5, '-', State::Shown}},
      {{"loaded", 2, 's', State::Shown},
       {"closed", 20, 'l', State::Shown},
       {"no page came back", 20 + gap + 0.1, '-', State::Closed}},
      {{"loaded", 2, 's', State::Shown},
       {"closed", 20, 'l', State::Shown},
       {"a later start opens it again", 25, 'r', State::Waiting},
       {"the goodbye no longer counts", 25 + gap + 1, '-', State::Waiting},
       {"the page comes", 40, 's', State::Shown}},
  };
  for (const auto& story : stories) {
    PagePresence presence(0);
    for (const Step& step : story) {
      SCOPED_TRACE(step.what);
      if (step.event == 's') presence.seen(step.at);
      if (step.event == 'l') presence.left(step.at);
      if (step.event == 'r') presence.reopened(step.at);
      EXPECT_EQ(presence.state(step.at), step.expect);
    }
  }
  EXPECT_EQ(gone_reason(State::Shown), "");
  EXPECT_EQ(gone_reason(State::Closed), "ページが閉じられました");
}

}  // namespace
}  // namespace quarvel::app

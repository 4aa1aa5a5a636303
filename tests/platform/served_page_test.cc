// A page shown in a browser keeps its program alive while it is there: its load, its calls and its
// beats count, its goodbye ends it unless a reload follows, and silence ends it at last. Only the
// program's own address and pages, with the run's secret, may ask anything of it.
#include "platform/served_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {
namespace {

using State = PagePresence::State;

// Time is passed in as plain seconds, so the stories run at once without sleeping.
TEST(PagePresence, FollowsThePageFromItsFirstLoadToItsGoing) {
  struct Step {
    const char* what;
    double at;
    char event;  // 's' seen, 'l' left, 'r' reopened, 'u' user asked, 'd' user done, '-' nothing
    State expect;
  };
  // Step times are built from these limits, so the stories mostly follow when a limit changes. The
  // fixed offsets still assume some room: the reload story is silent for gap + 4.5 seconds at its
  // end, which must stay within LOST_AFTER.
  const double first = PagePresence::FIRST_WAIT, lost = PagePresence::LOST_AFTER, gap = PagePresence::REPLACED_WITHIN;
  // Closing the user's message starts the first wait afresh. It closes at 10 * first + 1, so at 11
  // * first only first - 1 seconds have passed and the page may still come; at 11 * first + 2 it
  // is first + 1 seconds, and the wait is over.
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
      {{"no browser: the user is given the address", 1, 'u', State::Waiting},
       {"however long the message stays", 10 * first, '-', State::Waiting},
       {"the message is closed", 10 * first + 1, 'd', State::Waiting},
       {"and the page still may come", 10 * first + first, '-', State::Waiting},
       {"but not for ever", 11 * first + 2, '-', State::NeverCame}},
  };
  for (const auto& story : stories) {
    // Each story gets a fresh presence that starts at time 0, so no state carries over.
    PagePresence presence(0);
    for (const Step& step : story) {
      SCOPED_TRACE(step.what);
      if (step.event == 's') presence.seen(step.at);
      if (step.event == 'l') presence.left(step.at);
      if (step.event == 'r') presence.reopened(step.at);
      // Both events go through one call: true while the user has the message open, false once it
      // is closed.
      if (step.event == 'u' || step.event == 'd') presence.wait_for_user(step.event == 'u', step.at);
      // The state is asked for after the event of the same moment, so it already reflects that
      // event.
      EXPECT_EQ(presence.state(step.at), step.expect);
    }
  }
}

TEST(ServedPage, OnlyTheProgramsOwnAddressAndPagesCount) {
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool host_ok, origin_ok;
  };
  // The port is part of the identity: 4322 and a host without a port are both refused against
  // 4321. A request without an Origin passes that check, but the literal "null" does not, and
  // neither does https. Host and origin are judged separately, as the last case shows.
  const std::vector<Case> cases = {
      {"127.0.0.1:4321", std::nullopt, true, true},
      {"localhost:4321", "http://localhost:4321", true, true},
      {"127.0.0.1:4321", "http://127.0.0.1:4321", true, true},
      {"127.0.0.1:4322", "http://127.0.0.1:4322", false, false},
      {"evil.example:4321", "http://evil.example:4321", false, false},
      {"127.0.0.1", "https://127.0.0.1:4321", false, false},
      {"127.0.0.1:4321", "null", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin.value_or("(no origin)"));
    EXPECT_EQ(own_host(c.host, 4321), c.host_ok);
    EXPECT_EQ(own_origin(c.origin, 4321), c.origin_ok);
  }
}

TEST(ServedPage, TheSecretIsFreshEachRunAndComparedWhole) {
  const std::string a = random_token(), b = random_token();
  // 64 lowercase hex digits, which is room for 256 bits.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_secret(a, a));
  EXPECT_FALSE(same_secret(a, b));
  // A matching prefix is not enough: 63 of the 64 characters are refused, as is an empty secret.
  EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
  EXPECT_FALSE(same_secret(a, ""));
}

TEST(ServedPage, ScriptsGoFirstIntoTheHead) {
  EXPECT_EQ(with_head_script("<html><head><title>t</title></head></html>", "<script>s</script>"),
            "<html><head><script>s</script><title>t</title></head></html>");
  // Without a head the script is put in front of the whole page.
  EXPECT_EQ(with_head_script("<p>no head</p>", "<script>s</script>"), "<script>s</script><p>no head</p>");
  const std::string presence = presence_script("abc", "Kelmora \"1\"");
  // The title lands inside a script string, so its quotes must arrive escaped or they would end
  // the string early.
  EXPECT_NE(presence.find("document.title = \"Kelmora \\\"1\\\"\""), std::string::npos) << presence;
  EXPECT_NE(presence.find("'X-Kelmora-Token': token"), std::string::npos);
  // An empty title leaves the page's own title alone.
  EXPECT_EQ(presence_script("abc", "").find("document.title"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::platform

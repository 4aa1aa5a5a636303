// The page shown in a browser keeps the program alive while it is there: its load, its calls and
// its beats count, its goodbye ends it unless a reload follows, and silence ends it at last.
#include "app/page_window.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/api.h"
#include "app/http_transport.h"
#include "testutil/index_fixture.h"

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

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class TiedPage : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    api_.attach(bridge_);
    page_ = write("_internal/quarvel.html", "<!doctype html><html><head><title>t</title></head><body>page</body></html>");
    transport_ = std::make_unique<HttpTransport>(bridge_, page_);
    transport_->tie_to_page(&presence_, "Kelmora  test");
    port_ = transport_->bind(0);
    server_ = std::thread([this] { transport_->run(); });
  }
  void TearDown() override {
    transport_->stop();
    server_.join();
    IndexFixture::TearDown();
  }
  int tell(const std::string& op, const std::string& token) {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Post(("/api/" + op).c_str(), {{"X-Kelmora-Token", token}}, "[]", "application/json");
    return r ? r->status : -1;
  }

  Bridge bridge_;
  Api api_;
  PagePresence presence_{now()};
  std::filesystem::path page_;
  std::unique_ptr<HttpTransport> transport_;
  int port_ = 0;
  std::thread server_;
};

TEST_F(TiedPage, ThePageBeatsAndSaysGoodbyeWithItsToken) {
  EXPECT_EQ(tell("page_alive", std::string(64, '0')), 403);
  EXPECT_EQ(presence_.state(now()), State::Waiting) << "a request without the token is no sign of the page";

  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get(("/?token=" + transport_->token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("'page_alive'"), std::string::npos);
  EXPECT_NE(page->body.find("addEventListener('pagehide'"), std::string::npos);
  EXPECT_NE(page->body.find("document.title = \"Kelmora  test\""), std::string::npos);
  EXPECT_EQ(presence_.state(now()), State::Shown) << "the page's load counts";

  EXPECT_EQ(tell("page_alive", transport_->token()), 200);
  EXPECT_EQ(tell("page_closed", transport_->token()), 200);
  EXPECT_EQ(presence_.state(now()), State::Shown) << "a reload may follow";
  EXPECT_EQ(presence_.state(now() + PagePresence::REPLACED_WITHIN + 1), State::Closed);
  EXPECT_EQ(tell("get_settings", transport_->token()), 200);
  EXPECT_EQ(presence_.state(now() + PagePresence::REPLACED_WITHIN + 1), State::Shown) << "a call of a page counts";
}

}  // namespace
}  // namespace quarvel::app

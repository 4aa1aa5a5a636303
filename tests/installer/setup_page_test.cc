// The setup page in a browser: served on 127.0.0.1 only to requests with the run's token, its
// methods answered, what an install tells the page queued for the page to fetch in order while the
// install still runs, and the program's end: when the page closes itself after being asked to, or
// when it is gone by itself, but never while a method runs.
#include "installer/setup_page.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "installer/engine.h"
#include "testutil/temp_home.h"

namespace quarvel::installer {
namespace {

using platform::PagePresence;

// The page is served on a thread of its own and each test speaks to it over HTTP as a browser
// would. The install callback stops halfway until release_ is set, so a test can look at the page
// while do_install is still unanswered.
class SetupPageTest : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    page_ = write("installer_ui.html", "<!doctype html><html><head><title>t</title></head><body>setup</body></html>");
    // The callback makes two calls before the wait and one after it, which splits the queue at a
    // known point: until release_ is set, a fetch can get the first two but not the third.
    api_ = std::make_unique<InstallerApi>(
        json{{"app", "Kelmora"}},
        [this](const std::string& target, const json&, InstallerUi& ui) -> json {
          ui.log("展開しています");
          ui.progress(50);
          released_.wait();
          ui.log("完了", "ok");
          return {{"ok", true}, {"message", "入れました: " + target}};
        },
        nullptr, ui_);
    // served_ must exist before anything uses the two attached lambdas, since both reach through
    // it: what the callback tells ui_ becomes an entry in the queue of served_, and a close asked
    // of api_ becomes close_page().
    served_ = std::make_unique<SetupPage>(*api_, page_);
    ui_.attach([this](const std::string& function, const json& args) { served_->events().push(function, args); });
    api_->attach({nullptr, [this] { served_->close_page(); }});
    // Bound here, before the server thread starts, so that the port is known by the time a test
    // makes its first request.
    port_ = served_->bind();
    server_ = std::thread([this] { served_->run(); });
  }
  void TearDown() override {
    // join() waits for run() to return, so the stop has to come first.
    served_->stop();
    server_.join();
    TempHome::TearDown();
  }

  // A client of its own for each request lets a test hold do_install open on one thread and post
  // on another without sharing a connection. The read timeout bounds the wait for an answer that
  // is held back.
  httplib::Result post(const std::string& op, const std::string& body, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30);
    return client.Post(("/api/" + op).c_str(), headers, body, "application/json");
  }
  httplib::Headers token() { return {{"X-Kelmora-Token", served_->token()}}; }
  // Sends the token and expects status 200. A request without any answer gives null. EXPECT is
  // used because gtest's ASSERT macros return no value and so do not compile in a function that
  // returns json.
  json call(const std::string& op, const json& args) {
    auto r = post(op, args.dump(), token());
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  std::filesystem::path page_;
  InstallerUi ui_;
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  // served_ is built on *api_; being declared later, it is destroyed first.
  std::unique_ptr<InstallerApi> api_;
  std::unique_ptr<SetupPage> served_;
  int port_ = 0;
  std::thread server_;
};

TEST_F(SetupPageTest, ServesThePageAndItsMethodsOnlyToItsOwnPageWithTheToken) {
  httplib::Client client("127.0.0.1", port_);
  auto refused = client.Get("/?token=" + std::string(64, '0'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto page = client.Get("/?token=" + served_->token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(served_->address(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + served_->token());
  // The namespace, the queue's fetching and the beats come before the page's own content.
  for (const char* part : {"window.kelmora = {api: Object.freeze(api)}", "\"do_install\",\"do_uninstall\"",
                           "window.kelmora.api.ui_events(after)", "tell('page_alive')"}) {
    // A missing part gives npos, the largest value, so it fails the order check as well.
    const std::size_t at = page->body.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    EXPECT_LT(at, page->body.find("<title>")) << part;
  }

  // A plain call with the token is answered, so each refusal below comes from what its case
  // changes.
  EXPECT_EQ(call("get_config", json::array())["app"], "Kelmora");
  struct Case {
    const char* name;
    std::string op, body;
    httplib::Headers headers;
    int status;
  };
  const std::string port = std::to_string(port_);
  // The 403 cases fail on who is asking: the token, the Host or the Origin. The 400 cases carry
  // the right token and fail on what is asked. dispatch is a real member of the api, yet not a
  // method the page may call.
  const std::vector<Case> cases = {
      {"no token", "get_config", "[]", {}, 403},
      {"wrong token", "get_config", "[]", {{"X-Kelmora-Token", std::string(64, 'a')}}, 403},
      {"another site's name", "get_config", "[]", {{"X-Kelmora-Token", served_->token()}, {"Host", "evil.example:" + port}}, 403},
      {"another site's page", "get_config", "[]", {{"X-Kelmora-Token", served_->token()}, {"Origin", "http://evil.example"}}, 403},
      {"no such method", "dispatch", "[]", token(), 400},
      {"arguments not a list", "get_config", "{}", token(), 400},
      {"a queue number that is no number", "ui_events", "[\"x\"]", token(), 400},
  };
  for (const Case& c : cases) {
    auto r = post(c.op, c.body, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_NE(json::parse(r->body, nullptr, false).value("error", ""), "") << c.name;
  }
}

TEST_F(SetupPageTest, AnInstallsProgressReachesThePageInOrderWhileItRunsAndTheProgramWaitsForIt) {
  // do_install is not answered before release_ is set, so it needs a thread of its own while this
  // one plays the page and fetches.
  auto install = std::async(std::launch::async, [this] { return call("do_install", json::array({home().string() + "/Kelmora", json::object()})); });
  // The page fetches from the first call on; a fetch returns as soon as there is something new.
  json seen = json::array();
  // The number to ask from. Each answer gives the next one, so the two calls may come in one fetch
  // or in two without being lost or seen twice.
  std::uint64_t next = 0;
  while (seen.size() < 2) {
    const json got = call("ui_events", json::array({next}));
    ASSERT_TRUE(got.is_object());
    for (const json& e : got["events"]) seen.push_back(e);
    next = got["next"];
  }
  EXPECT_EQ(seen, json::parse(R"([{"fn":"uiLog","args":["展開しています",null]},{"fn":"uiProgress","args":[50]}])"));
  EXPECT_EQ(install.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the install still runs";

  // The page goes (its window closed) while the install runs: the program waits for the install.
  ASSERT_TRUE(post("page_closed", "[]", token()));
  // The time is handed to finished(), so the test steps past REPLACED_WITHIN without sleeping.
  const double later = PagePresence::now() + PagePresence::REPLACED_WITHIN + 1;
  EXPECT_FALSE(served_->finished(later));
  release_.set_value();
  EXPECT_EQ(install.get(), (json{{"ok", true}, {"message", "入れました: " + clean_target(home().string() + "/Kelmora")}}));
  EXPECT_TRUE(served_->finished(later));
  EXPECT_FALSE(served_->finished(PagePresence::now())) << "a reload may still come";

  // What the page has not fetched waits for it, and what it has seen is not sent again.
  const json rest = call("ui_events", json::array({next}));
  EXPECT_EQ(rest["events"], json::parse(R"([{"fn":"uiLog","args":["完了","ok"]}])"));
  EXPECT_EQ(rest["next"], next + 1);
}

TEST_F(SetupPageTest, AskedToCloseThePageClosesItselfAndTheProgramEnds) {
  release_.set_value();
  ASSERT_TRUE(post("page_alive", "[]", token()));
  EXPECT_FALSE(served_->finished(PagePresence::now()));
  // The close goes from api_ through the attached lambda to close_page(), which queues a close
  // call that the page fetches like any other.
  EXPECT_EQ(call("close", json::array()), (json{{"ok", true}}));
  EXPECT_EQ(call("ui_events", json::array({0}))["events"], json::parse(R"([{"fn":"close","args":[]}])"));
  const double now = PagePresence::now();
  EXPECT_FALSE(served_->finished(now)) << "the page has a moment to close itself";
  EXPECT_TRUE(served_->finished(now + 4)) << "a page the browser keeps open does not keep the program";
  ASSERT_TRUE(post("page_closed", "[]", token()));
  // After a close that was asked for, the page's going ends the program at once; there is no
  // waiting for a reload as in the test above.
  EXPECT_TRUE(served_->finished(PagePresence::now()));
}

TEST(PageEvents, KeepOrderWakeAWaitingFetchAndStayBounded) {
  PageEvents events;
  // The argument is the push's own number. With KEEP + 5 pushes, numbers 0 to 4 are dropped and 5
  // to KEEP + 4 stay, while next still counts the dropped ones.
  for (std::size_t i = 0; i < PageEvents::KEEP + 5; ++i) events.push("uiProgress", json::array({i}));
  json got = events.take(0, 0);
  EXPECT_EQ(got["next"], PageEvents::KEEP + 5);
  ASSERT_EQ(got["events"].size(), PageEvents::KEEP) << "the oldest calls went";
  EXPECT_EQ(got["events"][0]["args"][0], 5);
  EXPECT_EQ(got["events"].back()["args"][0], PageEvents::KEEP + 4);

  const std::uint64_t next = got["next"];
  auto waiting = std::async(std::launch::async, [&] { return events.take(next, 30000); });
  // Gives the fetch time to start waiting. Should it start later, it finds the call already
  // queued, so the test does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  events.push("uiStatus", json::array({"次へ"}));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the push woke the fetch";
  EXPECT_EQ(waiting.get()["events"], json::parse(R"([{"fn":"uiStatus","args":["次へ"]}])"));

  // A method's answer waits until the page has fetched what came before it.
  events.push("uiLog", json::array({"最後の行", nullptr}));
  // Asking from a number confirms the calls before it. The line has number next + 1: the fetch
  // from next + 1 only hands it out, and the fetch from next + 2 shows that the page has made the
  // call, which releases the answer.
  auto answered = std::async(std::launch::async, [&] { events.wait_fetched(30000); });
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the page has not fetched the line";
  EXPECT_EQ(events.take(next + 1, 0)["events"].size(), 1u);
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "fetched, not yet made";
  EXPECT_EQ(events.take(next + 2, 50)["events"], json::array()) << "nothing new within the wait";
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "asked past it: made";
  auto stopped = std::async(std::launch::async, [&] { return events.take(next + 2, 30000); });
  // May run before or after the fetch begins to wait; either way the fetch has to return empty,
  // well before its 30 seconds are over.
  events.stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop ended the wait";
  EXPECT_EQ(stopped.get()["events"], json::array());
}

}  // namespace
}  // namespace quarvel::installer

#include "app/http_transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/api.h"
#include "testutil/index_fixture.h"

namespace quarvel::app {
namespace {

class Http : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    api_.attach(bridge_);
    page_ = write("_internal/quarvel.html", "<!doctype html><html><head><title>t</title></head><body>page</body></html>");
    transport_ = std::make_unique<HttpTransport>(bridge_, page_);
    port_ = transport_->bind(0);
    server_ = std::thread([this] { transport_->run(); });
  }
  void TearDown() override {
    transport_->stop();
    server_.join();
    IndexFixture::TearDown();
  }
  httplib::Result post(const std::string& op, const std::string& body, httplib::Headers headers) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(("/api/" + op).c_str(), headers, body, "application/json");
  }
  httplib::Headers with_token() { return {{"X-Kelmora-Token", transport_->token()}}; }

  Bridge bridge_;
  Api api_;
  std::filesystem::path page_;
  std::unique_ptr<HttpTransport> transport_;
  int port_ = 0;
  std::thread server_;
};

TEST_F(Http, CallsAnOperationWithTheToken) {
  write("docs/a.txt", "売上の報告");
  ASSERT_EQ(api_.index_start(false)["ok"], true);
  ASSERT_TRUE(index::INDEXER.wait_idle(600));
  auto r = post("search", R"(["売上"])", with_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json record = json::parse(r->body);
  EXPECT_EQ(record["total"], 1);
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST_F(Http, RefusesCallsWithoutTheRightTokenHostOrOrigin) {
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"no token", {}, 403},
      {"wrong token", {{"X-Kelmora-Token", std::string(64, '0')}}, 403},
      {"other host name", {{"X-Kelmora-Token", transport_->token()}, {"Host", "evil.example:" + port}}, 403},
      {"other origin", {{"X-Kelmora-Token", transport_->token()}, {"Origin", "http://evil.example"}}, 403},
      {"same origin", {{"X-Kelmora-Token", transport_->token()}, {"Origin", "http://127.0.0.1:" + port}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("get_settings", "[]", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

TEST_F(Http, FailuresAreReportedAsFailedCalls) {
  auto unknown = post("no_such_op", "[]", with_token());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(json::parse(unknown->body)["error"], "BridgeError: その操作はありません: no_such_op");
  auto bad = post("preview", "not json", with_token());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto wrong_type = post("preview", R"(["abc"])", with_token());
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(json::parse(wrong_type->body)["error"], "ArgumentError: 引数が正しくありません: fid（整数）");
}

TEST_F(Http, ServesThePageWithTheNamespaceOnlyWithTheToken) {
  httplib::Client client("127.0.0.1", port_);
  auto without = client.Get("/");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);
  EXPECT_EQ(without->body.find(transport_->token()), std::string::npos);
  auto page = client.Get(("/?token=" + transport_->token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::size_t script = page->body.find("window.kelmora = {api: Object.freeze(api)}");
  EXPECT_NE(script, std::string::npos);
  EXPECT_LT(page->body.find("<head>"), script);
  EXPECT_LT(script, page->body.find("<title>"));
  EXPECT_NE(page->body.find("\"get_settings\",\"search\""), std::string::npos);
  EXPECT_EQ(transport_->address(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + transport_->token());
  EXPECT_EQ(transport_->token().size(), 64u);
  EXPECT_NE(random_token(), random_token());
}

}  // namespace
}  // namespace quarvel::app

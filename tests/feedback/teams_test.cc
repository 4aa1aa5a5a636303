/*
 * Checks the Teams channel in two layers. The plain tests feed fixed values to the functions that
 * choose the shape and build facts, text and payload; the Webhook tests send through send_teams to
 * a local HTTPS peer and compare the recorded request with what those functions return. The
 * certificates must exist before the peer starts, since it is given their folder. The extra CA
 * file, the timeout and the proxy variables are shared by the whole process, so the fixture resets
 * them around each test. Webhook addresses carry a SECRET mark that must not turn up in a result
 * message.
 */
#include "feedback/teams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "feedback/net.h"
#include "peer.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::feedback {
namespace {

using testing::Peer;
using testing::records;
using testing::run_peers;
using testutil::TempHome;

std::string unb64(const std::string& text) {
  return platform::base64_decode(text);
}

// The empty third entry is the one that appears as （未記入） under 対象機能.
const ReportFields FIELDS{"Kelmora", "1.1.1（画面 quarvel）", "", "不具合", "t"};
const std::vector<EnvRow> ENV{{"PC名", "pc"}, {"OS", "Linux"}, {"ユーザー名", "me"}, {"日時", "2026/01/02 03:04:05"}};

TEST(TeamsShape, BySettingOrByAddress) {
  struct Case {
    const char* format;
    const char* url;
    const char* shape;
  };
  // An explicit テキスト or カード wins over the address. With 自動 or an empty setting the host decides:
  // the office.com hosts give card, whatever their letter case, and the logic.azure.com one gives
  // adaptive. Adaptive is also the result for an unknown word with something that is no URL.
  const Case cases[] = {
      {"自動", "https://contoso.webhook.office.com/webhookb2/x", "card"},
      {"", "https://OUTLOOK.OFFICE.COM/webhook/x", "card"},
      {"自動", "https://prod-00.westus.logic.azure.com:443/workflows/x", "adaptive"},
      {"テキスト", "https://contoso.webhook.office.com/x", "text"},
      {"カード", "https://prod.logic.azure.com/workflows/x", "card"},
      {"maybe", "not a url", "adaptive"},
  };
  for (const Case& c : cases) {
    FeedbackSettings s;
    s.teams_format = c.format;
    EXPECT_EQ(teams_shape(s, c.url), c.shape) << c.format << " " << c.url;
  }
}

TEST(TeamsFacts, FactsAndText) {
  // The OS row of ENV is left out of the facts, while the other three rows follow in their order.
  const Facts facts = teams_facts(FIELDS, ENV);
  EXPECT_EQ(facts, (Facts{{"種別", "不具合"},
                          {"アプリ", "Kelmora v1.1.1（画面 quarvel）"},
                          {"対象機能", "（未記入）"},
                          {"PC名", "pc"},
                          {"ユーザー名", "me"},
                          {"日時", "2026/01/02 03:04:05"}}));
  // Without a version the app fact is the bare name, with no " v" after it.
  EXPECT_EQ(teams_facts({"Kelmora", "", "検索", "要望", "t"}, {})[1].second, "Kelmora");
  // Trailing newlines are cut before the image note is added after a blank line. With 0 images
  // there is no note, so "a\n" becomes just "a".
  EXPECT_EQ(teams_text("a\nb\n\n", 2), "a\nb\n\n（画像 2 枚はメールに添付しています）");
  EXPECT_EQ(teams_text("a\n", 0), "a");
  EXPECT_EQ(html_escape("<b>&</b> \"'"), "&lt;b&gt;&amp;&lt;/b&gt; &quot;&#x27;");
}

TEST(TeamsPayload, TheThreeShapesByteForByte) {
  const Facts facts{{"種別", "要望"}};
  const std::string text = "<b>&</b>\n二行目";
  EXPECT_EQ(teams_body(teams_payload("text", "件名", facts, text)),
            R"({"text":"\u4ef6\u540d\n\n<b>&</b>\n\u4e8c\u884c\u76ee"})");
  EXPECT_EQ(teams_body(teams_payload("card", "件名", facts, text)),
            R"({"@type":"MessageCard","@context":"https://schema.org/extensions","themeColor":"1A3A63",)"
            R"("summary":"\u4ef6\u540d","title":"\u4ef6\u540d","sections":[{"facts":[{"name":"\u7a2e\u5225",)"
            R"("value":"\u8981\u671b"}],"text":"&lt;b&gt;&amp;&lt;/b&gt;<br>\u4e8c\u884c\u76ee"}]})");
  EXPECT_EQ(teams_body(teams_payload("adaptive", "件名", facts, text)),
            R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
            R"("contentUrl":null,"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",)"
            R"("type":"AdaptiveCard","version":"1.4","body":[{"type":"TextBlock","size":"Medium",)"
            R"("weight":"Bolder","text":"\u4ef6\u540d","wrap":true},{"type":"FactSet","facts":[{"title":)"
            R"("\u7a2e\u5225","value":"\u8981\u671b"}]},{"type":"TextBlock","wrap":true,)"
            R"("text":"<b>&</b>\n\n\u4e8c\u884c\u76ee"}]}}]})");
}

// A real HTTPS webhook with a certificate made for the test, and a real proxy.
class Webhook : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    run_peers({"certs", (home() / "certs").string()});
    // The client has to know the test's own CA, or the TLS handshake with the peer would fail.
    test_hooks::set_extra_ca_file((home() / "certs" / "ca.pem").string());
    hook_ = std::make_unique<Peer>(
        std::vector<std::string>{"web", out().string(), "--certs", (home() / "certs").string()});
    ASSERT_GT(hook_->port(), 0);
    // Proxy variables from the caller's environment would redirect the posts and spoil the CONNECT
    // count in the proxy test, which sets https_proxy itself.
    platform::set_env_value("https_proxy", std::nullopt);
    platform::set_env_value("http_proxy", std::nullopt);
    platform::set_env_value("HTTPS_PROXY", std::nullopt);
    platform::set_env_value("all_proxy", std::nullopt);
    platform::set_env_value("ALL_PROXY", std::nullopt);
  }
  // The peer's log and certificates lie below home(), so the peer is destroyed before the base
  // class finishes. The two hooks would otherwise carry over into later tests.
  void TearDown() override {
    hook_.reset();
    test_hooks::set_extra_ca_file("");
    test_hooks::set_timeout(0);
    TempHome::TearDown();
  }
  std::filesystem::path out() const { return home() / "posts.jsonl"; }
  std::string url(const std::string& path) const {
    return "https://" + testing::peer_host() + ":" + std::to_string(hook_->port()) + path;
  }
  ChannelResult post(const std::string& path, const char* format = "自動", const std::string& proxy = "") {
    FeedbackSettings s;
    // The spaces around the address make each post through this helper also check that they are
    // ignored. The image count is fixed at 2, which is why the expected text ends with a note
    // about two images.
    s.teams_url = " " + url(path) + " ";
    s.teams_format = format;
    s.proxy = proxy;
    return send_teams(s, FIELDS, "本文\n二行目\n", ENV, "件名", 2);
  }
  std::unique_ptr<Peer> hook_;
};

TEST_F(Webhook, PostsTheShapeItChoseWithItsHeaders) {
  const ChannelResult r = post("/workflows/SECRET-TOKEN");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Teams へ投稿しました（adaptive）");
  const json got = records(out()).at(0);
  EXPECT_EQ(got["path"], "/workflows/SECRET-TOKEN");
  EXPECT_EQ(got["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(got["headers"]["User-Agent"], "kelmora-feedback/1.2");
  const std::string body = unb64(got["body"]);
  // The trailing newline of the body is gone here and the image note stands after a blank line, as
  // teams_text builds it.
  const ordered_json expected =
      teams_payload("adaptive", "件名", teams_facts(FIELDS, ENV), "本文\n二行目\n\n（画像 2 枚はメールに添付しています）");
  EXPECT_EQ(body, teams_body(expected));
  EXPECT_EQ(ordered_json::parse(body), expected);
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative and
  // pass this check.
  for (unsigned char c : body) EXPECT_LT(c, 0x80);
}

TEST_F(Webhook, ThroughTheProxySettingAndThroughTheEnvironment) {
  Peer proxy({"proxy", (home() / "proxy.log").string()});
  ASSERT_GT(proxy.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The first post takes the proxy from the settings, the second from the environment with the
  // setting empty.
  ChannelResult r = post("/a", "text", address);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Teams へ投稿しました（text）");
  platform::set_env_value("https_proxy", address.c_str());
  r = post("/b", "カード");
  // Cleared before the assertion below, because a failing ASSERT leaves the function at once and
  // would leave the variable set.
  platform::set_env_value("https_proxy", std::nullopt);
  ASSERT_TRUE(r.ok) << r.message;
  const std::string log = testutil::read_file(home() / "proxy.log");
  const std::string target = testing::peer_host() + ":" + std::to_string(hook_->port());
  std::size_t connects = 0;
  // Stepping p one past each hit keeps find from returning the same one again. An https post goes
  // through the proxy as a CONNECT tunnel, so two posts give two hits.
  for (std::size_t p = 0; (p = log.find("CONNECT " + target, p)) != std::string::npos; ++p) ++connects;
  EXPECT_EQ(connects, 2u) << log;
  EXPECT_EQ(records(out(), 2).size(), 2u);
}

TEST_F(Webhook, ErrorAnswersTimeOutsAndBadAddresses) {
  std::vector<std::string> messages;
  ChannelResult r = post("/bad/SECRET-TOKEN-1");
  messages.push_back(r.message);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Teams へ送れません（HTTP 400）Bad payload: 説明");
  r = post("/big/SECRET-TOKEN-2");
  messages.push_back(r.message);
  EXPECT_FALSE(r.ok);
  // Exactly 400 characters of the answer follow the status code, with nothing after them.
  EXPECT_EQ(r.message, "Teams へ送れません（HTTP 500）" + std::string(400, 'E'));
  // Set only now so that the slow address gives up quickly. It stays in force for the rest of the
  // test, until TearDown.
  test_hooks::set_timeout(2);
  r = post("/slow/SECRET-TOKEN-3");
  messages.push_back(r.message);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("Teams へ送れません: TimeoutError: ")) << r.message;
  FeedbackSettings s;
  // An address without a scheme fails as URLError, whereas the https address on port 1 further
  // down fails as NetworkError because no connection is made.
  s.teams_url = "127.0.0.1:" + std::to_string(hook_->port()) + "/SECRET-TOKEN-4";
  r = send_teams(s, FIELDS, "b", ENV, "s", 0);
  messages.push_back(r.message);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("Teams へ送れません: URLError: ")) << r.message;
  s.teams_url = "https://127.0.0.1:1/SECRET-TOKEN-5";
  r = send_teams(s, FIELDS, "b", ENV, "s", 0);
  messages.push_back(r.message);
  EXPECT_TRUE(r.message.starts_with("Teams へ送れません: NetworkError: ")) << r.message;
  // An empty address gets a message that names the setting to fill in, without the "Teams へ送れません"
  // opening of the failures above.
  s.teams_url = "";
  EXPECT_EQ(send_teams(s, FIELDS, "b", ENV, "s", 0).message,
            "Teams の URL が設定されていません（feedback.ini の teams_url）");
  // The three are the bad, big and slow posts: the peer logs a request even when the client gives
  // up waiting for the answer.
  EXPECT_EQ(records(out(), 3).size(), 3u) << "the address without a scheme never went out";
  for (const std::string& m : messages) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
}

TEST_F(Webhook, UntrustedCertificateIsRefusedAndTheAddressNeverShows) {
  if (const std::string why = testing::untrusted_certificate_untestable(); !why.empty()) GTEST_SKIP() << why;
  // SetUp registered the test CA. Taking it away leaves the peer's certificate without a known
  // issuer, so the same kind of post that succeeds elsewhere must now end in TLSError.
  test_hooks::set_extra_ca_file("");
  const ChannelResult r = post("/SECRET-TOKEN");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("Teams へ送れません: TLSError: ")) << r.message;
  EXPECT_EQ(r.message.find("SECRET-TOKEN"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace quarvel::feedback

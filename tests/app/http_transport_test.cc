/*
 * Runs a real HttpTransport on a loopback port and talks to it from outside. A request passes the
 * token, host and origin checks, goes through the Bridge to the Api and returns as JSON. Ordinary
 * calls use httplib, while broken or unfinished requests are written byte by byte through a raw
 * socket. The fixture binds before it starts the serving thread and stops the transport before it
 * joins that thread; a derived fixture changes the transport in between, before it binds.
 */
#include "app/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/api.h"
#include "app/page_window.h"
#include "common/failure.h"
#include "testutil/index_fixture.h"

namespace quarvel::app {
namespace {

// A raw client socket on 127.0.0.1, for clients that misbehave.
class RawSocket {
 public:
  // A failed socket or connect does not throw; it is only kept in `connected_`. Port and address
  // go in network byte order.
  explicit RawSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time, possibly after
  // the number had been reused.
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A partial write also counts as failure.
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // Whether the server has closed the connection (end of stream or reset), reading whatever it
  // sent before; `wait_ms` 0 only looks.
  bool closed_by_server(int wait_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The loop body runs at least once, so a wait of 0 still makes one poll, which may take up to
    // 100 ms on a quiet socket.
    do {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // 0 is the end of the stream and a negative result a reset. Bytes sent before the close
        // are delivered first, so they are collected in `received_` before this is reached.
        if (n <= 0) return true;
        received_.append(buf, static_cast<std::size_t>(n));
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // Holds only what closed_by_server has read; before that call it is empty even if an answer has
  // arrived.
  const std::string& received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// The fixture keeps one server alive for each test. Its members are destroyed in reverse order, so
// the transport goes before the bridge it was built on.
class Http : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    api_.attach(bridge_);
    page_ = write("_internal/quarvel.html", "<!doctype html><html><head><title>t</title></head><body>page</body></html>");
    transport_ = std::make_unique<HttpTransport>(bridge_, page_);
    before_serving(*transport_);
    // Port 0 lets the system choose a free one, and bind returns the number. Binding here, not in
    // the thread, means `port_` is known before any test body runs.
    port_ = transport_->bind(0);
    server_ = std::thread([this] { transport_->run(); });
  }
  void TearDown() override {
    // `run` occupies the thread until the transport is stopped, so joining first would wait
    // forever. Without the join, destroying a joinable std::thread ends the process.
    transport_->stop();
    server_.join();
    IndexFixture::TearDown();
  }
  httplib::Result post(const std::string& op, const std::string& body, httplib::Headers headers) {
    // Each call opens a connection of its own. The result is empty when no answer came, so tests
    // check it before they read the status.
    httplib::Client client("127.0.0.1", port_);
    return client.Post(("/api/" + op).c_str(), headers, body, "application/json");
  }
  httplib::Headers with_token() { return {{"X-Kelmora-Token", transport_->token()}}; }
  // What a test does to the transport before it serves.
  virtual void before_serving(HttpTransport&) {}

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
  // The index is built in the background; searching before it is idle could miss the file.
  ASSERT_TRUE(index::INDEXER.wait_idle(600));
  auto r = post("search", R"(["売上"])", with_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json record = json::parse(r->body);
  EXPECT_EQ(record["total"], 1);
  // Without this header a browser does not let a page of another origin read the answer.
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST_F(Http, RefusesCallsWithoutTheRightTokenHostOrOrigin) {
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const std::string port = std::to_string(port_);
  // Each refused case has one thing wrong. The wrong token has the proper length of 64, so it
  // fails by content, and the foreign host carries the right port. The last case shows that an
  // Origin header is accepted when it matches.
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
  // Arguments are a JSON array matched by position, so the text `abc` lands where the integer
  // `fid` is expected.
  auto wrong_type = post("preview", R"(["abc"])", with_token());
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(json::parse(wrong_type->body)["error"], "ArgumentError: 引数が正しくありません: fid（整数）");
}

TEST_F(Http, ServesThePageWithTheNamespaceOnlyWithTheToken) {
  httplib::Client client("127.0.0.1", port_);
  auto without = client.Get("/");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);
  // The refusal must not reveal the token it asks for.
  EXPECT_EQ(without->body.find(transport_->token()), std::string::npos);
  auto page = client.Get(("/?token=" + transport_->token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::size_t script = page->body.find("window.kelmora = {api: Object.freeze(api)}");
  EXPECT_NE(script, std::string::npos);
  // The script has to come first in the head, so that `window.kelmora` exists before any script of
  // the page runs.
  EXPECT_LT(page->body.find("<head>"), script);
  EXPECT_LT(script, page->body.find("<title>"));
  EXPECT_NE(page->body.find("\"get_settings\",\"search\""), std::string::npos);
  EXPECT_EQ(transport_->address(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + transport_->token());
  EXPECT_EQ(transport_->token().size(), 64u);
}

TEST_F(Http, ArgumentsNestedTooDeeplyAreRefusedAndTheServerLivesOn) {
  // 100000 levels against a limit of 100. A parser that recursed once per level could exhaust the
  // stack and take the process down, so the second call below checks that the server still
  // answers.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = post("jslog", deep, with_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], "ArgumentError: 引数の入れ子が深すぎます（100 段まで）");
  auto after = post("get_settings", "[]", with_token());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(Http, AQueryPastTheLimitsIsRefusedInJapanese) {
  auto r = post("search", json::array({std::string(5000, 'q')}).dump(), with_token());
  ASSERT_TRUE(r);
  // The call itself was well formed, so the status is 200 and the refusal is in the record. A
  // status of 400 is kept for calls that could not be carried out as sent.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body),
            json({{"ok", false}, {"message", "検索語が長すぎます（5000 文字）。1000 文字・100 語までにしてください"}}));
}

TEST_F(Http, CallsAreAnsweredWhileHundredsOfSlowClientsHoldConnections) {
  // Each slow client sends the head of a request one line at a time and never finishes it.
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("POST /api/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n"));
  }
  // Each round adds a header line but never the blank line that ends the head, so the connections
  // stay active and unfinished.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& s : slow) s->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
  }
  httplib::Client client("127.0.0.1", port_);
  // The limits turn a server whose workers are all taken by slow clients into a failed call
  // instead of a test that hangs.
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto r = client.Post("/api/get_settings", with_token(), "[]", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The call was answered while every slow client still held its connection.
  int open = 0;
  // Each quiet socket may use its full 100 ms poll, so looking at all 200 can take about 20
  // seconds.
  for (auto& s : slow) open += s->closed_by_server(0) ? 0 : 1;
  EXPECT_EQ(open, 200);
}

TEST_F(Http, AClientThatNeverFinishesItsRequestIsCutOff) {
  RawSocket slow(port_);
  ASSERT_TRUE(slow.send("POST /api/get_settings HTTP/1.1\r\n"));
  bool closed = false;
  // A line a second keeps each read short; the whole request still has a deadline.
  for (int i = 0; i < 40 && !closed; ++i) {
    slow.send("X-Line-" + std::to_string(i) + ": 1\r\n");
    // The wait also paces the loop: about a second passes per line while the connection is open,
    // which gives the 40 seconds named below.
    closed = slow.closed_by_server(1000);
  }
  EXPECT_TRUE(closed) << "still open after 40 seconds";
  EXPECT_EQ(slow.received().find("200 OK"), std::string::npos);
}

TEST_F(Http, AHeadLargerThanTheLimitEndsTheConnection) {
  RawSocket big(port_);
  ASSERT_TRUE(big.send("POST /api/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n"));
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // A line is 10 + 1000 + 2 = 1012 bytes, so up to 202400 bytes are offered. The loop ends early
  // once the server has closed and a send fails.
  for (int i = 0; i < 200 && big.send(line); ++i) {
  }
  EXPECT_TRUE(big.closed_by_server(30000));
  EXPECT_EQ(big.received().find("200 OK"), std::string::npos);
}

TEST_F(Http, ARequestFramedTwoWaysIsRefusedAndItsConnectionEnded) {
  struct Case {
    const char* name;
    std::string framing;
  };
  const Case cases[] = {
      {"two lengths that disagree", "Content-Length: 2\r\nContent-Length: 40\r\n"},
      {"the same length twice", "Content-Length: 40\r\nContent-Length: 40\r\n"},
      {"a length and chunks", "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n"},
      {"a length that is not a number", "Content-Length: 2, 40\r\n"},
  };
  // What a smuggled second request would look like if the rest of the body were read as one.
  const std::string body = "[]POST /api/get_settings HTTP/1.1\r\n\r\n" + std::string(2, ' ');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("POST /api/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\nX-Kelmora-Token: " + transport_->token() + "\r\n" + c.framing + "\r\n" + body));
    // Closing matters as much as the 400: on a connection kept open, the bytes left over after
    // `[]` could be taken for a request of their own.
    EXPECT_TRUE(raw.closed_by_server(10000));
    EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 400 ")) << raw.received();
    EXPECT_EQ(raw.received().find("200 OK"), std::string::npos);
  }
  // One plain length is still served.
  RawSocket plain(port_);
  // `Connection: close` makes the server end the connection after answering, which is what the
  // wait below looks for while it collects the answer.
  ASSERT_TRUE(plain.send("POST /api/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\nX-Kelmora-Token: " + transport_->token() + "\r\nContent-Length: 2\r\n"
                         "Connection: close\r\n\r\n[]"));
  EXPECT_TRUE(plain.closed_by_server(10000));
  EXPECT_TRUE(plain.received().starts_with("HTTP/1.1 200 ")) << plain.received();
}

TEST(ParsePort, AcceptsOnlyWholeNumbersFromOneTo65535) {
  struct Case {
    std::string text;
    std::optional<int> port;
  };
  // 4294967377 is 2^32 + 81 and would turn into the valid port 81 if it were cut to 32 bits.
  // Signs, trailing letters and empty text are refused too, not skipped over.
  const std::vector<Case> cases = {{"1", 1},          {"8080", 8080},      {"65535", 65535},
                                   {"0", std::nullopt}, {"65536", std::nullopt}, {"99999", std::nullopt},
                                   {"-1", std::nullopt}, {"80a", std::nullopt},  {"", std::nullopt},
                                   {"+80", std::nullopt}, {"4294967377", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST_F(Http, APortThatIsTakenIsNamedInTheRefusal) {
  // The fixture's transport is still listening on `port_`, so the second one cannot have it.
  HttpTransport second(bridge_, page_);
  try {
    second.bind(port_);
    FAIL() << "bound a port that is taken";
  } catch (const Failure& f) {
    EXPECT_EQ(f.with_kind(), "NetworkError: ポート " + std::to_string(port_) +
                                 " はほかのプログラムが使っています。--port で別の番号を選ぶか、--port なしで起動してください");
  }
  // A number out of range has to be refused before it is narrowed to 16 bits, where 99999 would
  // become port 34463.
  EXPECT_THROW(second.bind(99999), Failure);
}

using State = PagePresence::State;

// A transport tied to its page: the page's load, beats, goodbye and calls tell `presence_`.
class TiedPage : public Http {
 protected:
  // SetUp calls this after the whole object has been constructed, so `presence_` already exists.
  // TearDown ends the serving thread before it is destroyed.
  void before_serving(HttpTransport& transport) override { transport.tie_to_page(&presence_, "Kelmora  test"); }
  int tell(const std::string& op, const std::string& token) {
    // -1 stands for no answer at all, which no HTTP status can be confused with.
    auto r = post(op, "[]", {{"X-Kelmora-Token", token}});
    return r ? r->status : -1;
  }

  PagePresence presence_{PagePresence::now()};
};

TEST_F(TiedPage, ThePageBeatsAndSaysGoodbyeWithItsToken) {
  EXPECT_EQ(tell("page_alive", std::string(64, '0')), 403);
  EXPECT_EQ(presence_.state(PagePresence::now()), State::Waiting) << "a request without the token is no sign of the page";

  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get(("/?token=" + transport_->token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("'page_alive'"), std::string::npos);
  EXPECT_NE(page->body.find("addEventListener('pagehide'"), std::string::npos);
  EXPECT_NE(page->body.find("document.title = \"Kelmora  test\""), std::string::npos);
  EXPECT_EQ(presence_.state(PagePresence::now()), State::Shown) << "the page's load counts";

  EXPECT_EQ(tell("page_alive", transport_->token()), 200);
  EXPECT_EQ(tell("page_closed", transport_->token()), 200);
  EXPECT_EQ(presence_.state(PagePresence::now()), State::Shown) << "a reload may follow";
  // The state is asked for a given moment, so the test looks past the grace period instead of
  // sleeping through it. Up to then a goodbye could be a reload.
  EXPECT_EQ(presence_.state(PagePresence::now() + PagePresence::REPLACED_WITHIN + 1), State::Closed);
  EXPECT_EQ(tell("get_settings", transport_->token()), 200);
  // The call came after the goodbye and cancels it: the same look ahead that gave Closed now gives
  // Shown.
  EXPECT_EQ(presence_.state(PagePresence::now() + PagePresence::REPLACED_WITHIN + 1), State::Shown) << "a call of a page counts";
}

}  // namespace
}  // namespace quarvel::app

/*
 * Builds mail messages and sends them to throwaway SMTP servers, then judges the outcome from the
 * receiving side. Messages from eml_bytes go to a Python helper that returns headers and parts as
 * JSON, so the writer is never checked by its own code. The SMTP tests make certificates, start a
 * peer with chosen options, point the settings at its port and call send_mail. What the peer
 * accepted is read from a shared record file and put through the same parser.
 */
#include "feedback/mail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "feedback/net.h"
#include "peer.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::feedback {
namespace {

using testing::Peer;
using testing::records;
using testing::run_peers;
using testutil::TempHome;

// Payloads and whole messages arrive from the helper as base64, because JSON text cannot carry
// arbitrary bytes.
std::string unb64(const std::string& text) {
  return platform::base64_decode(text);
}

std::string b64(std::string_view bytes) {
  return platform::base64_encode(bytes);
}

// What Python's email package makes of a message.
json parsed(const std::string& message) { return json::parse(run_peers({"parse-bytes"}, b64(message))); }

// Keeps the order and any repeated names, which a map would lose; several tests index into the
// result by position.
std::vector<std::pair<std::string, std::string>> headers_of(const json& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& h : p["headers"]) out.push_back({h[0], h[1]});
  return out;
}

class Mail : public TempHome {
 protected:
  // Writes two images and lists three. The missing third must be skipped without spoiling the
  // message.
  std::vector<StoredImage> images() {
    // The explicit length is needed because the text contains NUL bytes: 8 for the PNG signature,
    // 2 NULs, 6 letters and 1 final byte make 17.
    const std::string png("\x89PNG\r\n\x1a\n\0\0binary\xff", 17);
    testutil::write_file(home() / "r" / "01_shot.png", png);
    testutil::write_file(home() / "r" / "02_画面 写真.jpg", std::string(5000, '\x01'));
    return {{home() / "r" / "01_shot.png", "shot.png", "image/png"},
            {home() / "r" / "02_画面 写真.jpg", "画面 写真.jpg", "image/jpeg"},
            {home() / "r" / "gone.png", "gone.png", "image/png"}};
  }
};

TEST_F(Mail, MessageFileReadByAnIndependentParser) {
  const std::string body = "本文の一行目\n二行目 <b>&</b>\n";
  // The final true asks for a draft that a mail program opens for editing. It adds X-Unsent and
  // leaves out the date and the id, which belong to the moment of sending.
  const std::string m = eml_bytes("[不具合] Kelmora v1.1.1 検索が遅い", "山田 <y@example.jp>, b@example.jp",
                                  "c@example.jp", "", body, images(), true);
  // Equal only when the first line feed directly follows the first carriage return, so a bare line
  // feed before it would fail.
  EXPECT_EQ(m.find("\n"), m.find("\r\n") + 1) << "CR LF line ends";
  EXPECT_EQ(m.find("Date:"), std::string::npos);
  EXPECT_EQ(m.find("Message-ID:"), std::string::npos);
  const json p = parsed(m);
  EXPECT_TRUE(p["defects"].empty()) << p.dump();
  const auto h = headers_of(p);
  ASSERT_GE(h.size(), 6u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Subject", "[不具合] Kelmora v1.1.1 検索が遅い"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"To", "山田 <y@example.jp>, b@example.jp"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Cc", "c@example.jp"}));
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"X-Unsent", "1"}));
  EXPECT_EQ(h[4], (std::pair<std::string, std::string>{"MIME-Version", "1.0"}));
  EXPECT_EQ(h[5].first, "Content-Type");
  EXPECT_TRUE(h[5].second.starts_with("multipart/mixed")) << h[5].second;
  const json& parts = p["parts"];
  ASSERT_EQ(parts.size(), 3u) << "the unreadable image is left out";
  EXPECT_EQ(parts[0]["content_type"], "text/plain");
  // Line feeds in the body become CR LF, as mail text requires. Attachments below must come back
  // byte for byte instead.
  EXPECT_EQ(unb64(parts[0]["payload"]), "本文の一行目\r\n二行目 <b>&</b>\r\n");
  EXPECT_EQ(parts[1]["filename"], "shot.png");
  EXPECT_EQ(parts[1]["disposition"], "attachment");
  EXPECT_EQ(parts[1]["content_type"], "image/png");
  EXPECT_EQ(unb64(parts[1]["payload"]), std::string("\x89PNG\r\n\x1a\n\0\0binary\xff", 17));
  EXPECT_EQ(parts[2]["filename"], "画面 写真.jpg");
  EXPECT_EQ(parts[2]["content_type"], "image/jpeg");
  EXPECT_EQ(unb64(parts[2]["payload"]), std::string(5000, '\x01'));
}

// A message on its way carries a Date that the email package reads as now, with an offset and the
// right weekday, and a Message-ID it parses without defects, at the sender's domain.
void expect_date_and_id(const json& p, const std::string& domain) {
  // Order does not matter here, so a map gives lookup by name.
  std::map<std::string, std::string> h;
  for (const auto& [name, value] : headers_of(p)) h[name] = value;
  EXPECT_FALSE(p["header_defects"].contains("Date")) << p["header_defects"].dump();
  EXPECT_FALSE(p["header_defects"].contains("Message-ID")) << p["header_defects"].dump();
  ASSERT_TRUE(h.contains("Date"));
  // The helper's own reading of the date is used from here on. A failed ASSERT leaves only this
  // function; the calling test carries on.
  ASSERT_TRUE(p.contains("date")) << h["Date"];
  EXPECT_TRUE(p["date"]["aware"].get<bool>()) << h["Date"];
  EXPECT_TRUE(p["date"]["weekday_ok"].get<bool>()) << h["Date"];
  const double now = platform::now_seconds();
  // Five minutes of tolerance absorb slow runs, while an offset wrong by an hour still fails.
  EXPECT_LT(std::abs(p["date"]["epoch"].get<double>() - now), 300) << h["Date"];
  ASSERT_TRUE(h.contains("Message-ID"));
  EXPECT_TRUE(h["Message-ID"].starts_with("<kelmora.")) << h["Message-ID"];
  EXPECT_TRUE(h["Message-ID"].ends_with("@" + domain + ">")) << h["Message-ID"];
}

TEST_F(Mail, SingleTextPartWithSenderAndNoUnsentMark) {
  // False marks a message for sending: From appears after Subject, a date and an id are added, and
  // X-Unsent is absent. Without images the text is the message itself, not a part inside
  // multipart/mixed.
  const std::string m = eml_bytes("subject", "a@example.jp", "", "差出人 <me@example.jp>", "text", {}, false);
  const json p = parsed(m);
  const auto h = headers_of(p);
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[0].first, "Subject");
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"From", "差出人 <me@example.jp>"}));
  EXPECT_EQ(h[2].first, "To");
  EXPECT_EQ(h[3].first, "Date");
  EXPECT_EQ(h[4].first, "Message-ID");
  EXPECT_EQ(h[5].first, "MIME-Version");
  EXPECT_EQ(h[6], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=\"utf-8\""}));
  expect_date_and_id(p, "example.jp");
  // Without a usable sender domain the id still has one.
  expect_date_and_id(parsed(eml_bytes("s", "a@example.jp", "", "", "t", {}, false)), "localhost");
  // A domain that cannot stand in an id is replaced as a whole by localhost, as is a missing
  // sender.
  expect_date_and_id(parsed(eml_bytes("s", "a@example.jp", "", "x@[bad domain]", "t", {}, false)), "localhost");
  ASSERT_EQ(p["parts"].size(), 1u);
  EXPECT_EQ(unb64(p["parts"][0]["payload"]), "text");
}

TEST_F(Mail, LineBreaksInSettingsCannotAddHeaders) {
  // The recipient text holds a line break followed by what looks like a header. If it were written
  // unchanged, the parser would report a separate Bcc.
  const std::string m = eml_bytes("s", "a@example.jp\r\nBcc: evil@example.jp", "", "", "x", {}, true);
  for (const auto& [name, value] : headers_of(parsed(m))) EXPECT_NE(name, "Bcc") << value;
}

TEST(MailParts, AddressesAndPorts) {
  // Display names are dropped, and the comma inside the quoted name does not split the entry, so
  // three addresses result and not four.
  EXPECT_EQ(addresses_of("山田 <y@example.jp>, b@example.jp ,\"Doe, J\" <j@example.jp>"),
            (std::vector<std::string>{"y@example.jp", "b@example.jp", "j@example.jp"}));
  // Full-width digits count as digits after trimming. Anything that is not wholly a number, such
  // as "-1" or "4 65", falls back to 25.
  const std::pair<const char*, long> ports[] = {{"587", 587}, {" ５８７ ", 587}, {"abc", 25}, {"", 25}, {"-1", 25},
                                                {"4 65", 25}};
  for (auto [text, port] : ports) EXPECT_EQ(smtp_port(text), port) << text;
  // With no program name and no route the text has neither brackets nor a second clause. The path
  // is given in both forms, for when no window appears.
  EXPECT_EQ(eml_success_text("", "", "/x/問合せ.eml"),
            "メールの下書きを開きました。内容を確かめて送信してください。／窓が出てこないときは、この下書きを直接開いてください: /x/問合せ.eml");
  EXPECT_EQ(eml_success_text("Thunderbird", "explorer 経由", "/p"),
            "メールの下書きを開きました（Thunderbird）／explorer 経由。内容を確かめて送信してください。／窓が出てこないときは、この下書きを直接開いてください: /p");
}

// An SMTP server of each kind, with a certificate made for the test.
class Smtp : public TempHome {
 protected:
  // The base goes first because home() must exist before certificates are written into it. The CA
  // file is registered last, once it is known to be there.
  void SetUp() override {
    TempHome::SetUp();
    run_peers({"certs", (home() / "certs").string()});
    ASSERT_TRUE(std::filesystem::exists(home() / "certs" / "ca.pem"));
    test_hooks::set_extra_ca_file((home() / "certs" / "ca.pem").string());
  }
  // These hooks are not part of the fixture, so values left behind would reach later tests. They
  // are cleared before the base takes down the home that holds the CA file.
  void TearDown() override {
    test_hooks::set_extra_ca_file("");
    test_hooks::set_timeout(0);
    TempHome::TearDown();
  }
  // All peers of one test write to this file, so a test with several deliveries has to count
  // records or remove the file in between.
  std::filesystem::path out() const { return home() / "received.jsonl"; }
  // Starts a peer with the certificates and the given options. The caller must hold the returned
  // pointer for as long as it sends.
  std::unique_ptr<Peer> server(std::vector<std::string> options) {
    std::vector<std::string> args{"smtp", out().string(), "--certs", (home() / "certs").string()};
    args.insert(args.end(), options.begin(), options.end());
    auto p = std::make_unique<Peer>(args);
    // EXPECT and not ASSERT, since the latter returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_GT(p->port(), 0);
    return p;
  }
  // Two recipients with one display name, plus a copy address, so the envelope has to be gathered
  // from both fields. mail_from stays empty unless a test sets it.
  static FeedbackSettings settings(int port, const char* security, const char* user, const char* password) {
    FeedbackSettings s;
    s.mail_method = "smtp";
    s.mail_to = "山田 <to@example.jp>, to2@example.jp";
    s.mail_cc = "cc@example.jp";
    s.smtp_server = testing::peer_host();
    s.smtp_port = std::to_string(port);
    s.smtp_security = security;
    s.smtp_user = user;
    s.smtp_password = password;
    return s;
  }
};

TEST_F(Smtp, EachSecurityWithLoginDeliversTheWholeMessage) {
  struct Case {
    const char* tls;
    const char* security;
    const char* mech;
  };
  // Each row matches the server's mode with a word the settings accept for it. The two login
  // mechanisms alternate, so both are used with encryption, and implicit TLS is reached through
  // both of its names.
  const Case cases[] = {{"none", "なし", "PLAIN"}, {"starttls", "STARTTLS", "LOGIN"}, {"implicit", "ssl", "PLAIN"},
                        {"implicit", "smtps", "LOGIN"}};
  std::size_t n = 0;
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls) + " " + c.mech);
    auto peer = server({"--tls", c.tls, "--auth", "user@example.jp:pa ss", "--mech", c.mech});
    std::vector<StoredImage> files{{home() / "a.png", "画面.png", "image/png"}};
    testutil::write_file(files[0].path, std::string("\0\1\2\3PNG", 7));
    // Spaces around the login name are trimmed, while the space inside the password has to arrive
    // intact.
    const ChannelResult r = send_mail(settings(peer->port(), c.security, " user@example.jp ", "pa ss"), "件名 テスト",
                                      "本文\n", files, home(), home());
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "メールを送信しました（山田 <to@example.jp>, to2@example.jp）");
    // Records accumulate over the loop, so the count rises with each case and the newest is the
    // last.
    const auto got = records(out(), ++n);
    ASSERT_EQ(got.size(), n);
    const json& m = got.back();
    EXPECT_EQ(m["mail_from"], "user@example.jp") << "the login name stands in for an empty mail_from";
    // The envelope holds bare addresses, To before Cc, whatever display names the headers show.
    EXPECT_EQ(m["rcpt_tos"], json::array({"to@example.jp", "to2@example.jp", "cc@example.jp"}));
    EXPECT_EQ(m["login"]["user"], "user@example.jp");
    EXPECT_EQ(m["login"]["mechanism"], c.mech);
    EXPECT_EQ(m["tls"], std::string(c.tls) != "none");
    const json p = parsed(unb64(m["data"]));
    const auto h = headers_of(p);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Subject", "件名 テスト"}));
    EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"From", "user@example.jp"}));
    for (const auto& [name, value] : h) EXPECT_NE(name, "X-Unsent");
    expect_date_and_id(p, "example.jp");
    for (const auto& [name, value] : h) {
      if (name == "Message-ID") {
        // insert reports false for a value already present, so an id repeated in a later case
        // fails here.
        EXPECT_TRUE(ids.insert(value).second) << "each message its own id: " << value;
      }
    }
    ASSERT_EQ(p["parts"].size(), 2u);
    EXPECT_EQ(unb64(p["parts"][0]["payload"]), "本文\r\n");
    EXPECT_EQ(p["parts"][1]["filename"], "画面.png");
    EXPECT_EQ(unb64(p["parts"][1]["payload"]), std::string("\0\1\2\3PNG", 7));
  }
}

TEST_F(Smtp, WithoutUserNoLoginAndMailFromIsTheSender) {
  auto peer = server({"--tls", "none"});
  FeedbackSettings s = settings(peer->port(), "", "", "");
  // The display form is kept for the setting, yet the envelope must carry the bare address only.
  s.mail_from = "差出人 <from@example.jp>";
  const ChannelResult r = send_mail(s, "s", "b", {}, {}, home());
  ASSERT_TRUE(r.ok) << r.message;
  const json m = records(out()).at(0);
  EXPECT_EQ(m["mail_from"], "from@example.jp");
  EXPECT_TRUE(m["login"].is_null());
}

TEST_F(Smtp, FailuresSayWhatWentWrongAndNeverTheSecret) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    const char* security;
    const char* password;
    std::string starts;
  };
  // The rows cover refused and absent logins, a dropped connection, both kinds of TLS mismatch and
  // silence. When STARTTLS is asked for and not offered, sending stops and does not go on in plain
  // text. Where only the general opening is given, the error kind is left open.
  const Case cases[] = {
      {"wrong password", {"--tls", "none", "--auth", "u:right"}, "", "wrong-SECRET", "メールを送れません: AuthError: "},
      {"no login offered", {"--tls", "none", "--no-auth"}, "", "SECRET-pw", "メールを送れません: AuthError: "},
      {"server drops", {"--drop"}, "", "SECRET-pw", "メールを送れません: "},
      {"STARTTLS required but not offered", {"--tls", "none", "--auth", "u:SECRET-pw"}, "starttls", "SECRET-pw",
       "メールを送れません: TLSError: "},
      {"TLS to a plain server", {"--tls", "none", "--auth", "u:SECRET-pw"}, "ssl", "SECRET-pw",
       "メールを送れません: "},
      {"silent server times out", {"--silent"}, "", "SECRET-pw", "メールを送れません: TimeoutError: "},
  };
  // Shortens the wait for the silent server; TearDown puts it back.
  test_hooks::set_timeout(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any earlier record, so the check at the end of the loop speaks for this case alone.
    std::filesystem::remove(out());
    auto peer = server(c.server);
    const ChannelResult r = send_mail(settings(peer->port(), c.security, "u", c.password), "s", "b", {}, {}, home());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with(c.starts)) << r.message;
    // Each password in the table contains this word, so the message must not echo it whatever the
    // server answered.
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    EXPECT_FALSE(std::filesystem::exists(out())) << "nothing was delivered";
  }
}

TEST_F(Smtp, UntrustedCertificateIsRefused) {
  if (const std::string why = testing::untrusted_certificate_untestable(); !why.empty()) GTEST_SKIP() << why;
  // Takes back the CA that SetUp registered. The server's certificate then has no known issuer,
  // and the connection has to fail.
  test_hooks::set_extra_ca_file("");
  auto peer = server({"--tls", "implicit"});
  const ChannelResult r = send_mail(settings(peer->port(), "ssl", "", ""), "s", "b", {}, {}, home());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("メールを送れません: TLSError: ")) << r.message;
}

TEST_F(Smtp, UnreachableServerAndMissingSettings) {
  // Nothing is expected to listen on port 1, so the connection itself fails.
  FeedbackSettings s = settings(1, "", "", "");
  ChannelResult r = send_mail(s, "s", "b", {}, {}, home());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("メールを送れません: NetworkError: つながりません")) << r.message;
  // A blank server name counts as missing and is reported as a configuration error, naming the
  // setting.
  s.smtp_server = " ";
  r = send_mail(s, "s", "b", {}, {}, home());
  EXPECT_EQ(r.message, "メールを送れません: ConfigError: SMTP サーバが設定されていません（feedback.ini の smtp_server）");
  s.smtp_server = "host/evil";
  EXPECT_FALSE(send_mail(s, "s", "b", {}, {}, home()).ok);
  // The server name is still the refused one, yet the answer concerns the recipient, so that check
  // comes first. Its text also lacks the opening used for failed sending.
  s.mail_to = "  ";
  r = send_mail(s, "s", "b", {}, {}, home());
  EXPECT_EQ(r.message, "宛先が設定されていません（feedback.ini の mail_to）");
}

}  // namespace
}  // namespace quarvel::feedback

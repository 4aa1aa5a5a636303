/*
 * Runs Feedback::send end to end against an SMTP peer and a web peer started for each test, then
 * compares the JSON it returns with what the peers recorded and what was left on disk. SetUp
 * starts both peers first, because the settings need the ports they report, and a test writes
 * feedback.ini before it calls send(). The peers' logs, the settings and the saved copies all lie
 * under the temporary home. Result texts are compared word for word, so rewording a message means
 * changing it here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "feedback/feedback.h"
#include "feedback/net.h"
#include "peer.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::feedback {
namespace {

using testing::Peer;
using testing::records;
using testutil::TempHome;

std::string b64(std::string_view bytes) {
  return platform::base64_encode(bytes);
}

// Counts direct subfolders only. If the folder does not exist, the iterator sets ec, the loop body
// never runs and the result is 0, so a test can ask about copies() before anything has created it.
std::size_t folders_in(const std::filesystem::path& p) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) n += it->is_directory();
  return n;
}

// A report goes to a real SMTP server and a real webhook on loopback.
class Send : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    smtp_ = std::make_unique<Peer>(std::vector<std::string>{"smtp", mails().string()});
    web_ = std::make_unique<Peer>(std::vector<std::string>{"web", posts().string()});
    // A fatal failure here makes gtest skip the test body, so no test writes a useless port into
    // its settings.
    ASSERT_GT(smtp_->port(), 0);
    ASSERT_GT(web_->port(), 0);
    // The webhook URL is plain http, so a proxy named in the caller's environment could otherwise
    // come between the client and the loopback peer.
    platform::set_env_value("http_proxy", std::nullopt);
    fb_.setup("Kelmora", "1.1.1", "画面 quarvel", {});
  }
  void TearDown() override {
    test_hooks::set_timeout(0);
    TempHome::TearDown();
  }
  std::filesystem::path mails() const { return home() / "mails.jsonl"; }
  std::filesystem::path posts() const { return home() / "posts.jsonl"; }
  // The folder the settings name, and the copies' own folder the program keeps inside it.
  std::filesystem::path chosen() const { return home() / "copies"; }
  std::filesystem::path copies() const { return chosen() / "Kelmora_feedback"; }
  std::string hook(const char* path = "/ok") const {
    return "http://127.0.0.1:" + std::to_string(web_->port()) + path;
  }
  // feedback.ini with SMTP to the test server and the webhook, plus `extra` lines.
  void configure(const std::string& extra, const char* hook_path = "/ok") {
    // The extra lines come last, still under [settings], and each must bring its own newline.
    write("feedback.ini", "[settings]\nmail_method = smtp\nmail_to = to@example.jp\nsmtp_server = 127.0.0.1\n"
                          "smtp_port = " + std::to_string(smtp_->port()) + "\nteams_url = " + hook(hook_path) +
                              "\nsave_dir = " + chosen().string() + "\n" + extra);
  }
  // Null leaves the targets key out altogether, which stands for a form that made no choice. An
  // empty object is still passed on as an object.
  static json report(json targets = nullptr) {
    json r = {{"kind", "不具合"}, {"title", "検索が遅い"}, {"body", "遅いです\n"}};
    if (!targets.is_null()) r["targets"] = targets;
    return r;
  }
  std::unique_ptr<Peer> smtp_, web_;
  Feedback fb_;
};

TEST_F(Send, RefusalsInOrderLeaveNoCopy) {
  configure("");
  struct Case {
    json payload;
    const char* message;
  };
  // A null target counts as not chosen, so the second row is refused like the first. The third row
  // lacks a title and has an empty body, yet gets the title message: the title is checked before
  // the body. The blanks include the full-width space.
  const Case cases[] = {
      {report({{"mail", false}, {"teams", false}}), "送り先が選ばれていません"},
      {report({{"mail", nullptr}, {"teams", false}}), "送り先が選ばれていません"},
      {{{"body", ""}}, "標題を入れてください"},
      {{{"title", " 　"}, {"body", "x"}}, "標題を入れてください"},
      {{{"title", "t"}, {"body", " \n\t　\n"}}, "本文を入れてください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // The whole object is compared, so a refusal may carry no other key, such as a folder.
    EXPECT_EQ(fb_.send(c.payload), (json{{"ok", false}, {"message", c.message}}));
  }
  // With no targets in the report the settings decide, and both "no" and "いいえ" switch a channel
  // off.
  write("feedback.ini", "[settings]\nsend_mail = no\nsend_teams = いいえ\n");
  EXPECT_EQ(fb_.send(report()), (json{{"ok", false}, {"message", "送り先が選ばれていません"}}));
  EXPECT_EQ(folders_in(copies()), 0u);
}

TEST_F(Send, ChannelChoiceTable) {
  struct Case {
    const char* name;
    json targets;
    const char* settings;
    bool mail, teams;
  };
  // The choice is made per channel. In the third row the form's mail = true beats send_mail = no,
  // while teams, which the form does not mention, falls back to send_teams = 0 and stays off.
  const Case cases[] = {
      {"both by default", nullptr, "", true, true},
      {"setting says no to mail", nullptr, "send_mail = いいえ\n", false, true},
      {"form wins over the setting", {{"mail", true}}, "send_mail = no\nsend_teams = 0\n", true, false},
      {"form says no", {{"mail", false}}, "", false, true},
      {"unknown word counts as yes", json::object(), "send_teams = maybe\n", true, true},
  };
  // The peers' logs grow over the whole loop, so the expected counts are running totals: mail goes
  // 1, 1, 2, 2, 3 and teams 1, 2, 2, 3, 4. A channel that should stay silent must leave its total
  // unchanged.
  std::size_t mail_count = 0, post_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One Feedback object serves all the rows without another setup(), so send() has to pick up
    // the settings as they are at that moment.
    configure(c.settings);
    const json r = fb_.send(report(c.targets));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r.contains("mail"), c.mail);
    EXPECT_EQ(r.contains("teams"), c.teams);
    mail_count += c.mail;
    post_count += c.teams;
    EXPECT_EQ(records(mails(), mail_count).size(), mail_count);
    EXPECT_EQ(records(posts(), post_count).size(), post_count);
  }
}

TEST_F(Send, BothChannelsWithAnImageAndTheCopy) {
  configure("");
  json payload = report();
  // The first image is a data URL. The second is 9 * 1048576 = 9437184 bytes and is dropped for
  // its size, which leaves images at 1 and adds a note, while ok stays true.
  payload["images"] = {{{"name", "画面.png"}, {"data", "data:image/png;base64," + b64("PNG!")}},
                       {{"name", "big.png"}, {"data", b64(std::string(9 * 1048576, 'x'))}}};
  const json r = fb_.send(payload);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["subject"], "[不具合] Kelmora v1.1.1（画面 quarvel） 検索が遅い");
  EXPECT_EQ(r["images"], 1);
  EXPECT_EQ(r["notes"], json::array({"big.png は大きすぎるので外しました"}));
  EXPECT_EQ(r["mail"], (json{{"ok", true}, {"message", "メールを送信しました（to@example.jp）"}}));
  EXPECT_EQ(r["teams"], (json{{"ok", true}, {"message", "Teams へ投稿しました（adaptive）"}}));
  const std::string folder = r["folder"];
  EXPECT_TRUE(std::filesystem::exists(platform::os_path(folder + "/01_画面.png")));
  EXPECT_EQ(r["message"], "メールを送信しました（to@example.jp）\nTeams へ投稿しました（adaptive）\n控え: " + folder +
                              "\nbig.png は大きすぎるので外しました");
  // The peer logs the request body as base64. Element 2 is the text block, after the title and the
  // facts. The trailing newline of the body is dropped, two newlines and the image note are added,
  // and the adaptive shape doubles each newline, which makes four. The note counts the one image
  // kept, not the two handed in.
  const json post = json::parse(platform::base64_decode(records(posts()).at(0)["body"].get<std::string>()));
  EXPECT_EQ(post["attachments"][0]["content"]["body"][2]["text"],
            "遅いです\n\n\n\n（画像 1 枚はメールに添付しています）");
}

TEST_F(Send, MailSucceedsTeamsFailsAndTheCopyStays) {
  // The web peer answers /big with HTTP 500. One failed channel makes the overall ok false, but
  // the mail result and the folder of the copy are still reported.
  configure("", "/big");
  const json r = fb_.send(report());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["mail"]["ok"], true);
  EXPECT_EQ(r["teams"]["ok"], false);
  const std::string m = r["message"];
  EXPECT_TRUE(m.starts_with("メールを送信しました（to@example.jp）\nTeams へ送れません（HTTP 500）")) << m;
  EXPECT_TRUE(m.ends_with("\n控え: " + r["folder"].get<std::string>())) << m;
  EXPECT_EQ(m.find(hook("/big")), std::string::npos);
}

TEST_F(Send, MailWithoutAddressFailsButTeamsStillGoes) {
  // There is no mail_to here. That is a failure of the mail channel and not a refusal of the
  // report, so Teams is still posted and one copy is kept.
  write("feedback.ini", "[settings]\nteams_url = " + hook() + "\nsave_dir = " + chosen().string() + "\n");
  const json r = fb_.send(report({{"mail", true}, {"teams", true}}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["mail"], (json{{"ok", false}, {"message", "宛先が設定されていません（feedback.ini の mail_to）"}}));
  EXPECT_EQ(r["teams"]["ok"], true);
  EXPECT_EQ(folders_in(copies()), 1u);
}

TEST_F(Send, WithoutACopyMailStillGoesWithoutAttachments) {
  // No folder can be made below a plain file, whatever the user's rights, so saving the copy is
  // sure to fail.
  testutil::write_file(home() / "blocker", "x");
  write("feedback.ini", "[settings]\nmail_method = smtp\nmail_to = to@example.jp\nsmtp_server = 127.0.0.1\n"
                        "smtp_port = " + std::to_string(smtp_->port()) + "\nsave_dir = " +
                            (home() / "blocker").string() + "\n");
  json payload = report({{"mail", true}, {"teams", false}});
  payload["images"] = {{{"name", "a.png"}, {"data", b64("PNG")}}};
  const json r = fb_.send(payload);
  EXPECT_EQ(r["ok"], true) << r.dump();
  // A lost copy is only a note: ok stays true, but folder is empty and the image count drops to 0.
  EXPECT_EQ(r["folder"], "");
  EXPECT_EQ(r["images"], 0);
  EXPECT_EQ(r["notes"], json::array({"控えを残せませんでした"}));
  EXPECT_TRUE(r["message"].get<std::string>().ends_with("\n控えを残せませんでした"));
  EXPECT_EQ(records(mails()).size(), 1u);
}

TEST_F(Send, PasswordNeverInTheResult) {
  configure("smtp_user = u\nsmtp_password = SECRET-pass\n");
  const json r = fb_.send(report({{"mail", true}}));
  EXPECT_EQ(r["ok"], false) << "the test server accepts no login";
  // The search is for a part of the password over the whole dumped result, so a shortened or
  // nested leak is found too.
  EXPECT_EQ(r.dump().find("SECRET"), std::string::npos) << r.dump();
  EXPECT_EQ(fb_.info().dump().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::feedback

// Reports as message files, opened through the desktop's registered programs (Linux).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "feedback/mail.h"
#include "peer.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::feedback {
namespace {

using testing::run_peers;
using testutil::TempHome;

std::vector<std::pair<std::string, std::string>> headers_of(const json& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& h : p["headers"]) out.push_back({h[0], h[1]});
  return out;
}

// The message-file way, opened through a program registered for message files the way desktops
// register them (a desktop file and mimeapps.list), so that the real opening path runs.
class MessageFile : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const std::filesystem::path data = home() / "xdg-data", config = home() / "xdg-config";
    const std::filesystem::path script = home() / "mailer.sh";
    testutil::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (home() / "opened.txt").string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testutil::write_file(data / "applications" / "kelmora-test-mailer.desktop",
                         "[Desktop Entry]\nType=Application\nName=テストメーラー\nExec=" + script.string() +
                             " %f\nMimeType=message/rfc822;\n");
    testutil::write_file(config / "mimeapps.list", "[Default Applications]\nmessage/rfc822=kelmora-test-mailer.desktop\n");
    platform::set_env_value("XDG_DATA_HOME", data.string());
    platform::set_env_value("XDG_CONFIG_HOME", config.string());
    // The system folders hold the MIME database that tells a .eml file from plain text.
    platform::set_env_value("XDG_DATA_DIRS", "/usr/share");
    platform::set_env_value("XDG_CURRENT_DESKTOP", "X-Generic");
  }
};

TEST_F(MessageFile, WrittenIntoTheCopyFolderAndOpenedWithItsProgram) {
  FeedbackSettings s;
  s.mail_method = "eml";
  s.mail_to = "to@example.jp";
  std::filesystem::create_directories(home() / "report");
  const ChannelResult r = send_mail(s, "件名", "本文", {}, home() / "report", home() / "base");
  ASSERT_TRUE(r.ok) << r.message;
  const std::filesystem::path file = home() / "report" / "問合せ.eml";
  EXPECT_EQ(r.message, eml_success_text("テストメーラー", "", file.string()));
  EXPECT_EQ(testutil::wait_for_file(home() / "opened.txt"), file.string() + "\n");
  const auto h = headers_of(json::parse(run_peers({"parse", file.string()})));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"To", "to@example.jp"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"X-Unsent", "1"}));
}

TEST_F(MessageFile, DraftMethodTakesTheFileWayAndWithoutACopyFolderTheLocalCopyFolder) {
  FeedbackSettings s;
  s.mail_to = "to@example.jp";
  s.mail_from = "me@example.jp";
  const ChannelResult r = send_mail(s, "件名", "本文", {}, {}, home() / "base");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(std::filesystem::exists(home() / "base" / "問合せ.eml"));
  EXPECT_NE(r.message.find("（テストメーラー）"), std::string::npos) << r.message;
}

// The message names the program that took the draft: the one the desktop picks for mail when no
// default is set, and, when the desktop has none, the general opener that stood in.
TEST_F(MessageFile, TheResultNamesTheProgramThatReallyOpenedTheDraft) {
  const std::filesystem::path data = home() / "xdg-data";
  std::filesystem::remove(data / "applications" / "kelmora-test-mailer.desktop");
  testutil::write_file(home() / "xdg-config" / "mimeapps.list", "[Default Applications]\n");
  testutil::write_file(data / "applications" / "kelmora-test-writer.desktop",
                       "[Desktop Entry]\nType=Application\nName=ワープロ\nExec=" + (home() / "mailer.sh").string() +
                           " %f\nMimeType=message/rfc822;\n");
  // The desktop's cache of which programs take which types, as update-desktop-database writes it.
  testutil::write_file(data / "applications" / "mimeinfo.cache", "[MIME Cache]\nmessage/rfc822=kelmora-test-writer.desktop;\n");
  FeedbackSettings s;
  s.mail_to = "to@example.jp";
  std::filesystem::create_directories(home() / "report");
  ChannelResult r = send_mail(s, "件名", "本文", {}, home() / "report", home());
  const std::string file = (home() / "report" / "問合せ.eml").string();
  EXPECT_EQ(r.message, eml_success_text("ワープロ", "", file));
  EXPECT_EQ(testutil::wait_for_file(home() / "opened.txt"), file + "\n");

  // No program for mail at all: the general opener takes the file, and the message says so.
  std::filesystem::remove(data / "applications" / "kelmora-test-writer.desktop");
  std::filesystem::remove(data / "applications" / "mimeinfo.cache");
  const std::filesystem::path marker = home() / "xdg-opened.txt";
  testutil::write_file(home() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + marker.string() + "'\n");
  std::filesystem::permissions(home() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = platform::env_value("PATH").value_or("");
  setenv("PATH", ((home() / "bin").string() + ":" + path).c_str(), 1);
  r = send_mail(s, "件名", "本文", {}, home() / "report", home());
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(r.message, eml_success_text("", "xdg-open 経由", file));
  EXPECT_EQ(testutil::wait_for_file(marker), file + "\n");
}

TEST_F(MessageFile, UnwritableFolderIsReported) {
  testutil::write_file(home() / "blocker", "x");
  FeedbackSettings s;
  s.mail_to = "to@example.jp";
  const ChannelResult r = send_mail(s, "件名", "本文", {}, home() / "blocker" / "sub", home());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("メールを送れません: FileError: 下書きファイルを作れません: ")) << r.message;
}

}  // namespace
}  // namespace quarvel::feedback

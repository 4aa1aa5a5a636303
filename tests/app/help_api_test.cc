/*
 * Exercises HelpApi and its free functions inside a temporary home folder: the about record, the
 * feedback rows, picked images, the clipboard and showing files. Programs that would be launched
 * are replaced by shell scripts that write a marker file; a test waits for the marker and compares
 * what arrived with what was asked for. The page path, the feedback component and the environment
 * variables are shared by the whole process, so each test sets up what it depends on before it
 * calls the API. Answers are compared as whole JSON records where the wording matters, so an extra
 * key fails the test as well.
 */
#include "app/help_api.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/api.h"
#include "app/feedback_component.h"
#include "common/unicode.h"
#include "platform/paths.h"
#include "platform/words.h"
#include "testutil/temp_home.h"

namespace quarvel::app {
namespace {

// The page path outlives a test, so it is cleared on both sides: before, because the expectations
// for a missing page need an empty path, and after, so that no other test inherits one pointing
// into a removed home.
class Help : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    set_html_path({});
  }
  void TearDown() override {
    set_html_path({});
    TempHome::TearDown();
  }
  // A script at bin/NAME that copies its arguments, then its input, into `marker`.
  void fake_program(const std::string& name, const std::filesystem::path& marker) {
    // The marker is written aside and renamed, so it appears whole.
    auto script = write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() +
                                           ".args'\ncat > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                                           ".tmp' '" + marker.string() + "'\n");
    // The program is started by its name through PATH, which needs the execute bit.
    chmod(script.c_str(), 0755);
  }
};

TEST(LocalPath, FileUrlsBecomePathsAndOtherTextStays) {
  // The scheme matches in either case, `localhost` is dropped, and another host becomes a
  // `//host/share` path. The fragment is cut before escapes are decoded: in `a%23b#frag` the plain
  // `#` ends the path, while `%23` survives as the `#` in `a#b`. Text without the scheme passes
  // through untouched.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/home/a/報告.txt", "/home/a/報告.txt"},
      {"relative/file.txt", "relative/file.txt"},
      {"file:///tmp/%E5%A0%B1%E5%91%8A%20(1).txt", "/tmp/報告 (1).txt"},
      {"FILE:///tmp/x.txt", "/tmp/x.txt"},
      {"file://localhost/etc/hosts", "/etc/hosts"},
      {"file://fileserver/share/%E8%B3%87%E6%96%99", "//fileserver/share/資料"},
      {"file:///tmp/%FFname", platform::path_text("/tmp/\xFFname")},
      // A broken escape is kept as written; the rest is still decoded.
      {"file:///home/me/a%zzb", "/home/me/a%zzb"},
      {"file:///home/me/%E8%A6%8B%zz%2", "/home/me/見%zz%2"},
      {"file:///tmp/a%23b#frag", "/tmp/a#b"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path(c.in), c.out) << c.in;
}

// The home holds no quarvel.ini and no component is provided, so each of these states shows its
// fallback. The paths are still named, which tells a user where the files would be expected.
TEST_F(Help, AboutWithoutSettingsOrFeedbackComponent) {
  HelpApi api;
  const json about = api.about();
  ASSERT_FALSE(about.contains("error")) << about.dump();
  EXPECT_EQ(about["app"], "Kelmora");
  EXPECT_EQ(about["version"], "1.1.1（1.1.1.014_20261030_234722）");
  EXPECT_EQ(about["config_state"], "無いので既定値");
  EXPECT_EQ(about["config"], (home() / "quarvel.ini").string());
  EXPECT_EQ(about["feedback"], (home() / "feedback.ini").string());
  const std::string state = about["feedback_state"];
  EXPECT_TRUE(state.starts_with("使えません: ")) << state;
  // The full load failure has several paragraphs, but this field is shown as one row, so it must
  // hold a single line.
  EXPECT_EQ(state.find('\n'), std::string::npos);
  EXPECT_EQ(about["viewer_note"], "見つかりません");
  EXPECT_FALSE(about["viewer_found"].get<bool>());
  EXPECT_EQ(about["viewer_unused"], json::array());
  EXPECT_EQ(about["log"], "とる");
  EXPECT_EQ(about["pid"], static_cast<std::int64_t>(getpid()));
  const std::string text = about["text"];
  EXPECT_TRUE(text.starts_with("■ Kelmora v1.1.1（1.1.1.014_20261030_234722）\n  実行の形: ")) << text;
  EXPECT_NE(text.find("■ 画面HTML\n（未確定）（見つかりません）\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  設定(ini): " + (home() / "quarvel.ini").string() + "（無いので既定値）\n"), std::string::npos);
  EXPECT_NE(text.find("  ログ: " + (home() / "quarvel.log").string() + "\n"), std::string::npos);
  EXPECT_EQ(text.find("内蔵ファイルの展開先"), std::string::npos) << "data folder is the program folder";
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Help, AboutOfAPackagedLayoutNamesTheDataFolderAndThePage) {
  write("_internal/quarvel.html", "<!doctype html>");
  write_ini("[quarvel]\n");
  // The page lying in `_internal` is what this layout consists of: `bundle` then names that
  // folder, and the text gains a section for it that the unpackaged case above leaves out.
  set_html_path(home() / "_internal" / "quarvel.html");
  const json about = HelpApi().about();
  EXPECT_TRUE(about["packaged"].get<bool>());
  EXPECT_EQ(about["bundle"], (home() / "_internal").string());
  EXPECT_EQ(about["config_state"], "あり");
  EXPECT_EQ(about["viewer_note"], std::string(platform::desktop_words().program_file) + " に内蔵の版");
  const std::string text = about["text"];
  EXPECT_NE(text.find("\n\n■ 内蔵ファイルの展開先\n" + (home() / "_internal").string() + "\n"), std::string::npos)
      << text;

  // Both pages exist now. The note follows the path that was set, not a search of the disk, so
  // setting the path is part of the step.
  write("quarvel.html", "<!doctype html>");
  set_html_path(home() / "quarvel.html");
  EXPECT_EQ(HelpApi().about()["viewer_note"], "exe の隣にある版（内蔵版より優先）");
}

TEST_F(Help, ScreenLabelAndFeedbackRowsFollowThePageAndTheSettings) {
  // With no page path the label falls back to `quarvel`. Otherwise it is the file name without
  // folder and extension, so `/opt/kelmora/画面2.html` gives `画面2`; the file need not exist.
  EXPECT_EQ(screen_label(), "画面 quarvel");
  set_html_path("/opt/kelmora/画面2.html");
  EXPECT_EQ(screen_label(), "画面 画面2");
  // `a` is a plain file and `b` a folder, yet the last row says 2: it counts the registered
  // entries and does not check what they are.
  write("a", "");
  write("b/x", "");
  write_ini("[folders]\n1 = " + (home() / "a").string() + "\n2 = " + (home() / "b").string() + "\n");
  const auto rows = feedback_extra();
  // The rows are indexed below, so a wrong count has to end the test here. Their order is part of
  // the contract too.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"画面HTML", "/opt/kelmora/画面2.html"}));
  EXPECT_EQ(rows[1].first, "実行の形");
  EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"設定", (home() / "quarvel.ini").string()}));
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"索引", (home() / "quarvel.db").string()}));
  EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"対象フォルダ", "2 個"}));
}

TEST_F(Help, FeedbackOperationsWithoutTheComponentAnswerTheirFailure) {
  HelpApi api;
  const json info = api.fb_info();
  ASSERT_TRUE(info.contains("error"));
  // `error` stands alone here, whereas the operations below answer with `ok` and `message`. A
  // caller has to tell the two shapes apart.
  EXPECT_EQ(info.size(), 1u);
  const std::string error = info["error"];
  EXPECT_TRUE(error.starts_with("LoadError: ")) << error;
  EXPECT_NE(error.find("\n\n"), std::string::npos) << "three paragraphs";
  // An empty string and a null argument get the same answer as a proper call would, because the
  // missing component is reported before the arguments matter.
  for (const json& r : {api.fb_capture(""), api.fb_send(nullptr), api.fb_reveal_config()}) {
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("LoadError: "));
  }
}

// ［送り先の設定を開く］ opens the file read beside the program, made first from the shipped one
// (readable by its owner only, since it will hold the mail password), and names it.
TEST_F(Help, FeedbackSettingsAreMadeFromTheShippedOnesAndOpenedByName) {
  const auto marker = home() / "edited.txt";
  // The script records its first argument without a line break, so the marker can be compared with
  // the path directly.
  auto script = write("bin/editor", "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + ".tmp' && mv '" +
                                        marker.string() + ".tmp' '" + marker.string() + "'\n");
  chmod(script.c_str(), 0755);
  write_ini("[search]\neditor = \"" + script.string() + "\"\n");
  const std::string beside = (home() / "feedback.ini").string();
  use_feedback_component();
  HelpApi api;

  // Neither the file beside the program nor the shipped one exists yet, so there is nothing to
  // copy. This check must come before the shipped file is written.
  EXPECT_EQ(api.fb_reveal_config(),
            (json{{"ok", false},
                  {"message", "送り先の設定ファイルがありません（元にする同梱の feedback.ini も見つかりません）: " + beside}}));
  const std::string shipped = "[settings]\nmail_to = 窓口 <desk@example.jp>\n";
  write("_internal/feedback.ini", shipped);
  EXPECT_EQ(api.fb_reveal_config(),
            (json{{"ok", true},
                  {"message", "同梱の設定から送り先の設定ファイルを作って開きました: " + beside + "（保存すると次の送信から効きます）"}}));
  EXPECT_EQ(testutil::wait_for_file(marker), beside);
  EXPECT_EQ(read("feedback.ini"), shipped);
  struct stat st{};
  ASSERT_EQ(stat(beside.c_str(), &st), 0);
  // `st_mode` also carries the file type, so a regular file reads 0100600; the mask leaves 0600,
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without this the marker of the first opening would satisfy the next wait even if no editor had
  // been started.
  std::filesystem::remove(marker);
  write("feedback.ini", "[settings]\nmail_to = mine@example.jp\n");
  EXPECT_EQ(api.fb_reveal_config(),
            (json{{"ok", true}, {"message", "送り先の設定ファイルを開きました: " + beside + "（保存すると次の送信から効きます）"}}));
  EXPECT_EQ(testutil::wait_for_file(marker), beside);
  EXPECT_EQ(read("feedback.ini"), "[settings]\nmail_to = mine@example.jp\n") << "an existing file is never replaced";
  // Takes the component out again, since other tests in this process expect to find none.
  provide_feedback(nullptr);
}

// The picker's choices as the page receives them: the first 20 entries, folders dropped silently,
// a picture over 8 MiB named in the message, bytes carried as a data URL.
TEST_F(Help, PickedImagesBecomeDataUrls) {
  std::vector<std::string> chosen;
  // 9 MiB is 9437184 bytes, above the limit of 8388608.
  chosen.push_back(write("pics/big.jpg", std::string(9 * 1024 * 1024, 'x')).string());
  chosen.push_back((home() / "pics").string());
  // The upper-case extension must still give image/png. The first byte is not valid UTF-8, so the
  // content could not travel in a JSON string without being encoded.
  chosen.push_back(write("pics/図.PNG", std::string("\x89PNG\r\n\x1a\n", 8)).string());
  chosen.push_back(write("pics/scan.tiff", "II*").string());
  // The dialog may hand over a URL instead of a path. Its file is written on the next line, which
  // is early enough because nothing is read until the pick.
  chosen.push_back("file://" + (home() / "pics" / "url.webp").string());
  write("pics/url.webp", "RIFF");
  // Five entries come before these, so only n0 to n14 fall within the first 20. The folder and the
  // big picture use up places as well: 20 - 5 = 15 GIFs, and the last image, index 17, is n14.
  for (int i = 0; i < 21; ++i) chosen.push_back(write("pics/n" + std::to_string(i) + ".gif", "GIF89a").string());

  HelpApi api;
  EXPECT_EQ(api.fb_pick_images()["ok"], false) << "no window, no dialog";
  api.set_image_dialog([&] { return chosen; });
  const json r = api.fb_pick_images();
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "大きすぎるので外しました: big.jpg");
  const json& images = r["images"];
  ASSERT_EQ(images.size(), 3u + 15u) << "20 entries looked at: 1 too big, 1 folder, 3 named, 15 GIFs";
  EXPECT_EQ(images[0]["name"], "図.PNG");
  EXPECT_EQ(images[0]["mime"], "image/png");
  const std::string data = images[0]["data"];
  ASSERT_TRUE(data.starts_with("data:image/png;base64,"));
  gsize length = 0;
  // The prefix `data:image/png;base64,` is 22 characters long. GLib allocates the decoded buffer
  // and returns its length separately, so the caller frees it with g_free.
  guchar* bytes = g_base64_decode(data.substr(22).c_str(), &length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), std::string("\x89PNG\r\n\x1a\n", 8));
  g_free(bytes);
  EXPECT_EQ(images[1]["mime"], "image/png") << "unknown extension";
  EXPECT_EQ(images[2]["mime"], "image/webp");
  EXPECT_EQ(images[17]["name"], "n14.gif");

  // Choosing nothing is a success with an empty list and no `message`, unlike a dialog that
  // throws, whose text ends up in the failure message.
  api.set_image_dialog([] { return std::vector<std::string>{}; });
  EXPECT_EQ(api.fb_pick_images(), (json{{"ok", true}, {"images", json::array()}}));
  api.set_image_dialog([]() -> std::vector<std::string> { throw std::runtime_error("表示できません"); });
  EXPECT_EQ(api.fb_pick_images()["message"], "ファイルを選べません: 表示できません");
}

TEST_F(Help, CopyTextHandsTheExactTextToTheClipboardTool) {
  const auto marker = home() / "clip.txt";
  fake_program("xclip", marker);
  const std::string path = platform::env_value("PATH").value_or("");
  // The fake tool's folder goes first so that it is found before a real one. The rest of PATH
  // stays because the script itself needs `cat` and `mv`.
  platform::set_env_value("PATH", ((home() / "bin").string() + ":" + path).c_str());
  platform::set_env_value("WAYLAND_DISPLAY", std::nullopt);
  HelpApi api;
  const std::string sentence = "検索の結果を「報告書」に貼ります。\n二行目";
  EXPECT_EQ(api.copy_text(sentence), (json{{"ok", true}}));
  EXPECT_EQ(testutil::wait_for_file(marker), sentence);
  // The script writes its arguments before it renames the marker into place, so once the marker
  // has been seen this file is complete.
  EXPECT_EQ(testutil::read_file(marker.string() + ".args"), "-selection\nclipboard\n");
  // An argument that is not a string is copied as its compact JSON text.
  EXPECT_EQ(api.copy_text(json{{"a", 1}}), (json{{"ok", true}}));
  EXPECT_EQ(testutil::read_file(marker), R"({"a":1})");

  // The window's clipboard, once there is one, is used instead.
  std::string taken;
  // The callback returns an error text; the empty string counts as success.
  api.set_clipboard([&](const std::string& t) {
    taken = t;
    return std::string();
  });
  EXPECT_EQ(api.copy_text("窓"), (json{{"ok", true}}));
  EXPECT_EQ(taken, "窓");

  // No tool and no window: a clear failure.
  platform::set_env_value("PATH", (home() / "none").string());
  // A new object is needed because `api` still holds the window's clipboard and would succeed.
  // PATH is put back before the expectations run.
  const json none = HelpApi().copy_text("x");
  platform::set_env_value("PATH", path.c_str());
  EXPECT_EQ(none["ok"], false);
  EXPECT_NE(none["message"].get<std::string>().find("xclip"), std::string::npos);
}

TEST_F(Help, RevealShowsTheFileOrItsFolder) {
  const auto marker = home() / "shown.txt";
  auto script = write("bin/filemanager", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".tmp' && mv '" +
                                             marker.string() + ".tmp' '" + marker.string() + "'\n");
  chmod(script.c_str(), 0755);
  // No session bus, and a desktop of our own whose folder program is the script.
  platform::set_env_value("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home() / "no-bus").string()).c_str());
  // `%f` hands the program one local path, and the MIME type `inode/directory` marks it as a
  // handler for folders. The list below makes it the default, and the empty data folders keep
  // installed programs out of the choice.
  write("data/applications/kelmora-test-fm.desktop",
        "[Desktop Entry]\nType=Application\nName=FM\nExec=" + script.string() + " %f\nMimeType=inode/directory;\n");
  write("config/mimeapps.list", "[Default Applications]\ninode/directory=kelmora-test-fm.desktop\n");
  platform::set_env_value("XDG_DATA_HOME", (home() / "data").string());
  platform::set_env_value("XDG_CONFIG_HOME", (home() / "config").string());
  platform::set_env_value("XDG_DATA_DIRS", (home() / "none").string());
  platform::set_env_value("XDG_CURRENT_DESKTOP", std::nullopt);
  platform::set_env_value("DISPLAY", std::nullopt);

  // The spaces, the ampersand, the brackets and the Japanese name have to survive both the URL
  // decoding and the launch as one argument.
  const auto doc = write("資料 & (1)/報告.txt", "x");
  HelpApi api;
  // `/` is left as it is so the path keeps its parts; the `false` has non-ASCII characters escaped
  // too.
  gchar* escaped = g_uri_escape_string(doc.c_str(), "/", false);
  const std::string url = std::string("file://") + escaped;
  g_free(escaped);
  EXPECT_EQ(api.reveal(url), (json{{"ok", true}, {"message", "ファイルマネージャーで開きました"}}));
  // With no bus to ask for the file itself to be highlighted, the program receives the parent
  // folder. The line break comes from the script's printf.
  EXPECT_EQ(testutil::wait_for_file(marker), doc.parent_path().string() + "\n");
  std::filesystem::remove(marker);

  EXPECT_EQ(api.reveal((doc.parent_path() / "消えた.txt").string()),
            (json{{"ok", true}, {"message", "ファイルが無いのでフォルダを開きました"}}));
  EXPECT_EQ(testutil::wait_for_file(marker), doc.parent_path().string() + "\n");

  // Here the folder is missing as well, so there is nothing to fall back on and the answer is a
  // failure naming the path.
  const std::string gone = (home() / "無い" / "x.txt").string();
  EXPECT_EQ(api.reveal(gone), (json{{"ok", false}, {"message", "見つかりません: " + gone}}));
}

// With no file manager and no program for folders, showing a folder fails and says why; "opened"
// is never answered for nothing.
TEST_F(Help, RevealWithoutAnyFileManagerIsAFailure) {
  platform::set_env_value("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home() / "no-bus").string()).c_str());
  platform::set_env_value("XDG_DATA_HOME", (home() / "data").string());
  platform::set_env_value("XDG_CONFIG_HOME", (home() / "config").string());
  platform::set_env_value("XDG_DATA_DIRS", (home() / "none").string());
  // An opener that falls back to `$BROWSER` runs `false`, which starts nothing and exits with a
  // failure.
  platform::set_env_value("BROWSER", "false");
  platform::set_env_value("DISPLAY", std::nullopt);
  platform::set_env_value("XDG_CURRENT_DESKTOP", std::nullopt);
  // The file exists, so the failure can only come from the lack of a program and not from a
  // missing path.
  const auto doc = write("資料/報告.txt", "x");
  const json r = HelpApi().reveal(doc.string());
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("フォルダを開くプログラムが決まっていません")) << r;
}

}  // namespace
}  // namespace quarvel::app

#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

class Shell : public testutil::TempHome {
 protected:
  // A script that writes its arguments to `marker`, for the desktop to start.
  // A desktop of our own with no programs at all, and `bin` first on PATH.
  void bare_desktop() {
    platform::set_env_value("XDG_DATA_HOME", (home() / "data").string());
    platform::set_env_value("XDG_CONFIG_HOME", (home() / "config").string());
    platform::set_env_value("XDG_DATA_DIRS", (home() / "none").string());
    platform::set_env_value("BROWSER", "false");
    platform::set_env_value("DISPLAY", std::nullopt);
    platform::set_env_value("WAYLAND_DISPLAY", std::nullopt);
  }
  std::filesystem::path opener(const std::filesystem::path& marker) {
    // Written aside and renamed, so the marker appears whole: a reader never sees half of it.
    auto script = write("bin/opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".tmp' && mv '" +
                                          marker.string() + ".tmp' '" + marker.string() + "'\n");
    chmod(script.c_str(), 0755);
    return script;
  }
};

TEST_F(Shell, OpensAFileWithTheDesktopsProgramForItsType) {
  const auto marker = home() / "opened.txt";
  const auto script = opener(marker);
  // A desktop of our own: the default program for plain text is the opener script.
  write("data/applications/kelmora-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + script.string() +
            " %f\nMimeType=text/plain;\n");
  write("config/mimeapps.list", "[Default Applications]\ntext/plain=kelmora-test-opener.desktop\n");
  platform::set_env_value("XDG_DATA_HOME", (home() / "data").string());
  platform::set_env_value("XDG_CONFIG_HOME", (home() / "config").string());
  platform::set_env_value("XDG_DATA_DIRS", (home() / "none").string());
  const auto doc = write("docs/報告 (1) & $x.txt", "text");
  EXPECT_EQ(shell_open(doc.string()), "");
  EXPECT_EQ(testutil::wait_for_file(marker), doc.string() + "\n") << "one argument, special characters untouched";
}

TEST_F(Shell, StartsAProgramWithAnArgumentVector) {
  const auto marker = home() / "args.txt";
  const auto script = opener(marker);
  EXPECT_EQ(start_program(script.string(), {"a b", "$HOME;ls"}), "");
  EXPECT_EQ(testutil::wait_for_file(marker), "a b\n$HOME;ls\n");
  const std::string error = start_program((home() / "no-such-program").string(), {});
  EXPECT_TRUE(error.starts_with("起動できません（")) << error;
}

// A launch that fails is a failure that names the file's type: no program for it, or a program that
// gives up at once.
TEST_F(Shell, NoProgramForTheTypeIsAFailureNamingTheType) {
  bare_desktop();
  const auto doc = write("docs/data.zzq", std::string("\x01\x02\x03\x04 binary", 11));
  const std::string error = shell_open(doc.string());
  EXPECT_TRUE(error.starts_with("「.zzq」のファイル（application/octet-stream）を開くプログラムが決まっていません")) << error;
}

TEST_F(Shell, AProgramThatEndsAtOnceWithAnErrorIsAFailure) {
  bare_desktop();
  auto script = write("bin/broken-viewer", "#!/bin/sh\necho 'cannot open' >&2\nexit 3\n");
  chmod(script.c_str(), 0755);
  write("data/applications/kelmora-test-broken.desktop",
        "[Desktop Entry]\nType=Application\nName=Broken Viewer\nExec=" + script.string() + " %f\nMimeType=text/plain;\n");
  write("config/mimeapps.list", "[Default Applications]\ntext/plain=kelmora-test-broken.desktop\n");
  const auto doc = write("docs/memo.txt", "text");
  EXPECT_EQ(shell_open(doc.string()),
            "「.txt」のファイル（text/plain）を開くプログラム（Broken Viewer）が、開けずにすぐ終わりました（終了コード 3）");
  const std::string editor = start_program(script.string(), {doc.string()});
  EXPECT_EQ(editor, script.string() + " が、すぐに終わりました（終了コード 3）");
}

// Without a program through GIO the desktop's opener is asked; its exit code decides.
TEST_F(Shell, TheExitCodeOfTheDesktopsOpenerDecides) {
  bare_desktop();
  const auto bin = home() / "bin";
  std::filesystem::create_directories(bin);
  platform::set_env_value("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  const auto doc = write("docs/plan.zzq", std::string("\x01\x02 binary", 9));
  struct Case {
    int code;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {3, "「.zzq」のファイル（application/octet-stream）を開くプログラムが決まっていません。デスクトップの設定で、この種類を開くプログラムを選んでください"},
      {4, "「.zzq」のファイル（application/octet-stream）を開こうとしましたが、開くプログラムが失敗しました（xdg-open の終了コード 4）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto fake = write("bin/xdg-open", "#!/bin/sh\nexit " + std::to_string(c.code) + "\n");
    chmod(fake.c_str(), 0755);
    EXPECT_EQ(shell_open(doc.string()), c.answer);
  }
}

}  // namespace
}  // namespace quarvel::platform

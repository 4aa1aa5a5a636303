#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

class Shell : public testutil::TempHome {
 protected:
  // A script that writes its arguments to `marker`, for the desktop to start.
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
  setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home() / "none").c_str(), 1);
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

}  // namespace
}  // namespace quarvel::platform

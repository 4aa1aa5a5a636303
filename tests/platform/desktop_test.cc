/*
 * Checks where the desktop's special folders lie and what a shortcut file contains.
 * special_folder() is asked again after each change to the environment or to user-dirs.dirs, so it
 * has to read them anew on each call. make_shortcut() is checked by the exact text it writes, the
 * file's permissions and its answer when it cannot write.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

using Desktop = testutil::TempHome;

TEST_F(Desktop, SpecialFoldersFollowTheUsersDirectories) {
  platform::set_env_value("HOME", home().string());
  // The variables are unset so that the defaults under HOME apply, whatever the machine running
  // the test has set.
  platform::set_env_value("XDG_CONFIG_HOME", std::nullopt);
  platform::set_env_value("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(special_folder("Desktop"), (home() / "Desktop").string());
  EXPECT_EQ(special_folder("Programs"), (home() / ".local/share/applications").string());
  EXPECT_EQ(special_folder("Startup"), (home() / ".config/autostart").string());
  // An unknown name gives an empty string, not an error.
  EXPECT_EQ(special_folder("Favorites"), "");
  // A desktop the user moved, and folders given by the XDG variables.
  write(".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/デスクトップ\"\n");
  EXPECT_EQ(special_folder("Desktop"), (home() / "デスクトップ").string());
  platform::set_env_value("XDG_DATA_HOME", (home() / "data").string());
  platform::set_env_value("XDG_CONFIG_HOME", (home() / "config").string());
  EXPECT_EQ(special_folder("Programs"), (home() / "data/applications").string());
  EXPECT_EQ(special_folder("Startup"), (home() / "config/autostart").string());
  // The environment is shared by the whole process, so later tests must not inherit these folders.
  platform::set_env_value("XDG_CONFIG_HOME", std::nullopt);
  platform::set_env_value("XDG_DATA_HOME", std::nullopt);
}

TEST_F(Desktop, ShortcutStartsTheProgramWhateverItsPathHolds) {
  const auto file = home() / "apps" / shortcut_file_name("Kelmora");
  EXPECT_EQ(file.filename(), "Kelmora.desktop");
  const std::filesystem::path target = "/opt/my \"odd\" $dir\\50%/quarvel";
  ASSERT_TRUE(make_shortcut(file, target, "/opt/work", "", "Kelmora", "検索"));
  // Exec is escaped twice: the quoted argument puts a backslash before a quote, a dollar sign and
  // a backslash, then the file format doubles each backslash, so one backslash in the path becomes
  // four. A percent sign is doubled since Exec has field codes. Icon has only the second step, and
  // the empty icon argument makes it the program itself.
  EXPECT_EQ(read("apps/Kelmora.desktop"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelmora\nComment=検索\n"
            "Exec=\"/opt/my \\\\\"odd\\\\\" \\\\$dir\\\\\\\\50%%/quarvel\"\n"
            "Path=/opt/work\nIcon=/opt/my \"odd\" $dir\\\\50%/quarvel\nTerminal=false\n"
            "StartupWMClass=kelmora\nCategories=Utility;\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Replacing it works; a place that cannot be written is reported.
  EXPECT_TRUE(make_shortcut(file, "/bin/true", "/", "/icon.png", "Kelmora", "x"));
  write("blocked", "a file where a folder should be");
  // A folder that cannot be created gives false instead of an exception.
  EXPECT_FALSE(make_shortcut(home() / "blocked" / "Kelmora.desktop", "/bin/true", "/", "", "Kelmora", "x"));
}

}  // namespace
}  // namespace quarvel::platform

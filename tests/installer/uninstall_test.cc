/*
 * Checks the removal of an installation and the sweep of temporary folders that earlier runs left.
 * The Uninstall tests install from a payload, change the target folder and compare the reported
 * lines and the files left behind. Removal works by name: program files go, settings and records
 * stay unless their removal is asked for, other files are left alone, and the folder goes only
 * once it is empty. The SweepTemp tests write the pending list by hand, name the current run's
 * folder with set_run_folder() and then call sweep_temp(), which removes earlier folders and
 * rewrites the list.
 */
#include "installer/uninstall.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "installer_fixture.h"
#include "platform/words.h"
#include "platform/clock.h"
#include "testutil/temp_home.h"

namespace quarvel::installer {
namespace {

namespace fs = std::filesystem;
using testing::said;
using testutil::read_file;
using testutil::write_file;

using Uninstall = testing::SetupWorld;

TEST_F(Uninstall, AnUntouchedInstallationKeepsSettingsAndTheFolder) {
  install();
  // Measured before the removal, because the report has to state this very total. The three files
  // are the ones the removal keeps.
  std::int64_t settings_bytes = 0;
  for (const char* f : {"quarvel.ini", "feedback.ini", "_internal/feedback.ini"}) {
    settings_bytes += static_cast<std::int64_t>(fs::file_size(target() / f));
  }
  const std::vector<std::string> lines = uninstall();
  // The order of the lines is checked too. The line on kept settings names seven files whether or
  // not they exist; here no log or database is left behind.
  const std::vector<std::string> expected = {
      "デスクトップの登録を消しました",
      std::string(platform::desktop_words().program_menu) + "の登録を消しました",
      "プログラムのファイルを 4 個消しました",
      "設定と記録は残しました（quarvel.ini、quarvel.log、quarvel.db、quarvel.db-wal、quarvel.db-shm、feedback.ini、faq.db）",
      "残したデータ: 合計 " + size_text(settings_bytes),
      "設定と記録が残っているので、フォルダは残しました: " + target().string(),
  };
  EXPECT_EQ(lines, expected);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(target())) {
    left.push_back(e.path().lexically_relative(target()).string());
  }
  // A directory iterator gives its entries in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"_internal", "_internal/feedback.ini", "feedback.ini", "quarvel.ini"}));
  EXPECT_FALSE(fs::exists(desktop() / "Kelmora.desktop"));
  EXPECT_FALSE(fs::exists(applications() / "Kelmora.desktop"));
}

TEST_F(Uninstall, AFolderOfPayloadFilesOnlyGoesEntirely) {
  // Without the settings files in the payload nothing protected gets installed, so nothing holds
  // the folder back at the end.
  for (const char* f : {"quarvel.ini", "feedback.ini", "_internal/feedback.ini"}) fs::remove(payload() / f);
  install({{"desktop_shortcut", "false"}, {"startmenu_shortcut", "false"}, {"autostart", "true"}});
  // Empty folders that no payload file accounts for must not keep the target folder alive.
  fs::create_directories(target() / "_internal" / "empty" / "deeper");
  // A file set aside by an earlier update is known by its .old_<date> ending and reported apart
  // from the four program files.
  write_file(target() / "_internal" / "libthing.so.old_20260101_120000", "set aside earlier");
  const std::vector<std::string> lines = uninstall();
  const std::vector<std::string> expected = {
      "自動起動の登録を消しました",
      "プログラムのファイルを 4 個消しました",
      "前回よけた使用中ファイル（.old_<日時>）を 1 個片づけました",
      "空になったので、フォルダも消しました: " + target().string(),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(autostart() / "Kelmora.desktop"));
}

TEST_F(Uninstall, LeavesWhatTheUserPutThere) {
  install();
  write_file(target() / "notes.txt", "mine");
  write_file(target() / "_internal" / "QUARVEL.INI", "protected by name in any letter case");
  // Put into the payload after the install, so at removal the same path is both a shipped file and
  // a protected name; the protection has to win.
  ship("_internal/QUARVEL.INI", "shipped");
  uninstall();
  EXPECT_EQ(read_file(target() / "notes.txt"), "mine");
  EXPECT_EQ(read_file(target() / "_internal" / "QUARVEL.INI"), "protected by name in any letter case");
  EXPECT_FALSE(fs::exists(target() / "_internal" / "quarvel.html"));
}

TEST_F(Uninstall, SaysHowLargeTheKeptDataIsAndRemovesItOnlyWhenAsked) {
  install();
  // Large enough to dominate the total, so that the bounds below would show it being missed or
  // counted twice.
  const std::string index(300 * 1024, 'i');
  write_file(target() / "quarvel.db", index);
  write_file(target() / "quarvel.db-wal", "w");
  write_file(target() / "faq.db", "faq");
  write_file(target() / "quarvel.log", "log");
  write_file(target() / "WebView2" / "Default" / "state", "web");
  write_file(target() / "feedback" / "20260101_000000_問合せ" / "本文.txt", "report");
  write_file(target() / "quarvel.ini.bak_20260101_000000", "old settings");
  write_file(target() / "notes.txt", "the user's own");
  write_file(root() / "elsewhere" / "precious.txt", "outside");
  // A link inside the user's data that leads out of the installation: neither the count nor the
  // removal may go through it.
  fs::create_directory_symlink(root() / "elsewhere", target() / "feedback" / "link");

  std::int64_t total = 0;
  std::vector<std::string> names;
  for (const UserData& d : user_data(target().string())) {
    names.push_back(d.name);
    total += d.bytes;
  }
  // Ten entries: a folder such as WebView2 counts as one, and quarvel.db-shm is missing because it
  // was never written. notes.txt is not the program's data and is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"quarvel.ini", "quarvel.log", "quarvel.db", "quarvel.db-wal", "feedback.ini",
                                             "faq.db", "_internal/feedback.ini", "WebView2", "feedback",
                                             "quarvel.ini.bak_20260101_000000"}));
  // The link's target is not counted: only the user's data in the folder itself.
  EXPECT_LT(total, static_cast<std::int64_t>(index.size()) + 4096);
  EXPECT_GT(total, static_cast<std::int64_t>(index.size()));

  const std::vector<std::string> lines = uninstall(true);
  // The index share is quarvel.db and its one-byte quarvel.db-wal, 307200 + 1 bytes; faq.db is not
  // part of it. The total was added up before the removal, while the files still existed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "設定・索引・記録も消しました（10 個、合計 " + size_text(total) +
                                                      "、うち索引 " + size_text(index.size() + 1) + "）"),
            lines.end())
      << ::testing::PrintToString(lines);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(target())) left.push_back(e.path().lexically_relative(target()).string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_file(root() / "elsewhere" / "precious.txt"), "outside");
}

TEST_F(Uninstall, RefusesWhereNothingIsInstalledAndWhileTheToolRuns) {
  // Caught by hand instead of with EXPECT_THROW, because the exact text shown to the user matters.
  try {
    uninstall();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "その場所には入っていないようです: " + target().string());
  }
  // A folder without the program is no installation: nothing in it, empty folders included, is
  // touched.
  fs::create_directories(target() / "empty" / "deeper");
  // The path is one the payload also has, so only the missing program tells that this folder is no
  // installation.
  write_file(target() / "_internal" / "quarvel.html", "someone else's page");
  EXPECT_THROW(uninstall(), Failure);
  EXPECT_TRUE(fs::exists(target() / "empty" / "deeper"));
  EXPECT_TRUE(fs::exists(target() / "_internal" / "quarvel.html"));

  // The check needs a real process whose executable lies in the target folder, so a copy of sleep
  // takes the program's name.
  fs::copy_file("/bin/sleep", target() / "quarvel");
  const pid_t pid = start(target() / "quarvel");
  try {
    uninstall();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "Kelmoraが起動しています。\n先にツールを終了してから、もう一度お試しください。");
  }
  // The refusal has to come before the first file is deleted.
  EXPECT_TRUE(fs::exists(target() / "quarvel"));
  stop(pid);
}

// The pending-delete list and the temporary folders of earlier runs.
class SweepTemp : public testutil::TempHome {
 protected:
  // Makes a folder with something in it, ten minutes old if asked. The age is set last, since
  // creating payload inside it would renew the folder's time.
  fs::path folder(const std::string& name, bool old) {
    const fs::path p = home() / name;
    write_file(p / "payload" / "x", "x");
    if (old) {
      const fs::path aged = p;
      const auto then = fs::file_time_type::clock::now() - std::chrono::minutes(10);
      fs::last_write_time(aged, then);
    }
    return p;
  }
  fs::path list() const { return home() / std::string(PENDING_NAME); }
};

TEST_F(SweepTemp, LooksAtTheLastTwentyEntriesOnly) {
  // Comments, blank lines and blanks around a path must not count as entries or spoil one.
  std::string text = "# comment\n\n";
  std::vector<fs::path> folders;
  for (int i = 0; i < 25; ++i) {
    folders.push_back(folder("run-" + std::to_string(i), i != 22));
    text += "  " + folders.back().string() + "  \n";
  }
  // An entry whose folder no longer exists takes one of the twenty places but is not counted as
  // removed: entries 6 to 25 are looked at, 19 of them are folders, and without the young one 18
  // go.
  text += (home() / "gone-already").string() + "\n";
  write_file(list(), text);
  const fs::path own = folder("run-own", false);
  set_run_folder(own);

  // Entries 0..5 fall off (26 entries listed); 6..24 are old but 22, which is too young.
  EXPECT_EQ(sweep_temp(1), 18);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(folders[i])) << i;
  for (int i = 6; i < 25; ++i) EXPECT_EQ(fs::exists(folders[i]), i == 22) << i;
  EXPECT_FALSE(fs::exists(folders[7].string() + ".old"));
  EXPECT_TRUE(fs::exists(own));
  // The list is written anew: the young folder stays for a later run and this run's own folder is
  // added. Entries 0 to 5 are dropped from it although their folders still exist.
  EXPECT_EQ(read_file(list()),
            "# このインストーラが、次に起動したときに片づける一時フォルダの控えです。\n"
            "# 消しても構いません（そのときは、残ったフォルダを手で消してください）。\n" +
                folders[22].string() + "\n" + own.string() + "\n");

  // The next run finds its predecessor's folder once it is old enough.
  fs::last_write_time(own, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  fs::last_write_time(folders[22], fs::file_time_type::clock::now() - std::chrono::minutes(5));
  const fs::path next = folder("run-next", false);
  set_run_folder(next);
  EXPECT_EQ(sweep_temp(1), 2);
  EXPECT_FALSE(fs::exists(own));
  // Skips the two header lines: the full stop ending the last one is 3 bytes in UTF-8 and the line
  // break 1, hence the 4.
  EXPECT_EQ(read_file(list()).substr(read_file(list()).rfind("。\n") + 4), next.string() + "\n");
}

TEST_F(SweepTemp, ASpareLeftBehindIsClearedFirst) {
  const fs::path earlier = folder("run-a", true);
  // A removal uses the name with .old added, so a leftover there would be in its way. It goes too,
  // but the count stays 1.
  write_file(home() / "run-a.old" / "stale", "left from a failed removal");
  write_file(list(), earlier.string() + "\n");
  set_run_folder(folder("run-b", false));
  EXPECT_EQ(sweep_temp(), 1);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(home() / "run-a.old"));
}

TEST_F(SweepTemp, TouchesNothingButRunFoldersBesideTheList) {
  // Old enough to be swept, so if it survives, its age was not the reason.
  const fs::path documents = folder("Documents", true);
  const fs::path foreign_run = folder("elsewhere/run-1", true);
  const fs::path runs = home() / "runs";
  const fs::path earlier = folder("runs/run-earlier", true);
  fs::create_directory_symlink(documents, runs / "run-link");
  const fs::path cwd = fs::current_path();
  // Makes the relative entry Documents name a real folder. The working directory belongs to the
  // whole process, so it is put back right after the sweep.
  fs::current_path(home());
  write_file(runs / std::string(PENDING_NAME),
             "Documents\n" + documents.string() + "\n" + (runs / "run-x" / ".." / ".." / "Documents").string() + "\n" +
                 foreign_run.string() + "\n" + (runs / "run-link").string() + "\n" + earlier.string() + "\n");
  set_run_folder(folder("runs/run-own", false));

  EXPECT_EQ(sweep_temp(), 1);
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(earlier));
  for (const fs::path& kept : {documents / "payload" / "x", foreign_run / "payload" / "x", runs / "run-link"}) {
    // symlink_status looks at the link itself; exists() on the path would follow it and miss that
    // the link had gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_FALSE(fs::exists(home() / "Documents.old"));
  // The entries that were turned down are not carried over into the new list.
  EXPECT_EQ(read_file(runs / std::string(PENDING_NAME)).substr(read_file(runs / std::string(PENDING_NAME)).rfind("。\n") + 4),
            (runs / "run-own").string() + "\n");
}

}  // namespace
}  // namespace quarvel::installer

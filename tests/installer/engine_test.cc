/*
 * Runs installs and removals in a scratch folder and checks the reported lines, the files left on
 * disk and the Failure raised when setup has to stop. A SetupWorld test usually installs once to
 * build a starting state, changes the payload or the target, then installs again and looks at what
 * the second run did. Progress lines are compared whole, so their wording and punctuation are part
 * of what is tested. merged() tells only about the latest run, so it has to be read before the
 * next install. The last tests need no scratch world: they cover the closing message, the settings
 * loader and the rule for yes and no values.
 */
#include "installer/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.h"
#include "installer_fixture.h"
#include "platform/words.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::installer {
namespace {

namespace fs = std::filesystem;
using testing::said;
using testutil::read_file;
using testutil::write_file;

using Install = testing::SetupWorld;

// The running program is named with this system's own words (no task manager on Linux).
const std::string RUNNING_MESSAGE = "Kelmoraが起動しています。\n先にツールを終了してから、もう一度インストールしてください。\n（" +
                                    std::string(platform::desktop_words().hidden_hint) + "見当たらないときは" +
                                    std::string(platform::desktop_words().process_tool) + "で quarvel を終了してください）";

// Matches ".old_" anywhere in a file name, at any depth below dst, because a file is set aside in
// its own folder and not in a central one. The iterator throws if dst does not exist, so an
// install has to come first.
std::vector<std::string> old_files(const fs::path& dst) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    if (e.path().filename().string().find(".old_") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(Install, FirstInstallCopiesEverythingAndMakesTheShortcuts) {
  const std::vector<std::string> lines = install();
  // The whole list is compared, so the order and the empty line before the last one count too. The
  // 7 files are the ones SetUp ships: three at the top of the payload and four under _internal.
  const std::vector<std::string> expected = {
      "インストール先: " + target().string(),
      "ファイルを 7 個コピーしました（既存を残したもの 0 個）",
      "デスクトップにショートカット: 作成しました",
      std::string(platform::desktop_words().program_menu) + "に登録: しました",
      "",
      "完了しました。",
  };
  EXPECT_EQ(lines, expected);
  for (const char* f : {"quarvel", "quarvel.ini", "feedback.ini", "_internal/quarvel.html", "_internal/lib/libthing.so"}) {
    EXPECT_EQ(read_file(target() / f), read_file(payload() / f)) << f;
  }
  // The copy carries over the modification time as well as the bytes, and the next line checks the
  // same for the execute bit, without which the shortcuts would point at a file that cannot be
  // started.
  EXPECT_EQ(fs::last_write_time(target() / "quarvel.ini"), fs::last_write_time(payload() / "quarvel.ini"));
  EXPECT_TRUE((fs::status(target() / "quarvel").permissions() & fs::perms::owner_exec) != fs::perms::none);

  const std::string entry = read_file(desktop() / "Kelmora.desktop");
  // The search strings end in a newline so that a longer value cannot match by its beginning. Exec
  // is expected in quotes, while Path and Icon hold the bare path.
  EXPECT_NE(entry.find("Exec=\"" + (target() / "quarvel").string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Path=" + target().string() + "\n"), std::string::npos);
  EXPECT_NE(entry.find("Icon=" + (target() / "_internal" / "quarvel.ico").string() + "\n"), std::string::npos);
  // The class the window carries, so that docks put the window under this launcher's icon.
  EXPECT_NE(entry.find("\nStartupWMClass=kelmora\n"), std::string::npos) << entry;
  // Menu entry and desktop shortcut are the same text. With no options given both are made, but no
  // autostart entry is.
  EXPECT_EQ(read_file(applications() / "Kelmora.desktop"), entry);
  EXPECT_FALSE(fs::exists(autostart() / "Kelmora.desktop"));
}

TEST_F(Install, UpdateKeepsSettingsBesideDistributionCopiesAndMergesNewKeys) {
  install();
  // The user's file differs from the coming release in two ways: it has its own values for
  // window_width and max_results, and it lacks window_height. The first must survive and the
  // second must be filled in.
  write_file(target() / "quarvel.ini", "[window]\nwindow_width = 50%\n\n[search]\nmax_results = 10\n");
  write_file(target() / "_internal/feedback.ini", "[mail]\nto = me@example.com\n");
  // Shipping over the same payload path plays the part of a newer release; the folder installed
  // above stays as it is until the next install().
  ship("quarvel.ini", "[window]\nwindow_width = 90%\n; 高さ\nwindow_height = 90%\n\n[search]\nmax_results = 1000\n");
  ship("_internal/quarvel.html", "<html>newer</html>");

  const std::vector<std::string> lines = install();
  const std::vector<std::string> expected = {
      "インストール先: " + target().string(),
      "　既存を残す: quarvel.ini",
      "　　配布時の quarvel.ini は quarvel.ini.配布時 として隣に置きました",
      "　　quarvel.ini に新しい設定項目を 1 個書き足しました（既存の値はそのまま）: window.window_height",
      "　　書き足す前の quarvel.ini は .bak_<日時> として隣に残しました",
  };
  // Payload files come in the order the file system lists them; compare the settings lines only.
  std::vector<std::string> ini_lines;
  // Filtering keeps the lines in their reported order, so the comparison below still proves that
  // the notes on the kept file, its shipped copy, the merge and the backup follow one another.
  for (const std::string& l : lines) {
    if (l.find("quarvel.ini") != std::string::npos || l.starts_with("インストール先")) ini_lines.push_back(l);
  }
  EXPECT_EQ(ini_lines, expected);
  EXPECT_TRUE(said(lines, "　既存を残す: feedback.ini"));
  EXPECT_TRUE(said(lines, "　　配布時の feedback.ini は feedback.ini.配布時 として隣に置きました"));
  // The same 7 payload files, split differently: quarvel.ini and both feedback.ini files are kept
  // (3), while the program, the page, the icon and the library are copied (4).
  EXPECT_TRUE(said(lines, "ファイルを 4 個コピーしました（既存を残したもの 3 個）"));
  EXPECT_EQ(merged(), std::vector<std::string>{"window.window_height"});

  // Only window_height arrives, with its comment line, at the end of [window]. The user's 50% and
  // 10 stay although the release says 90% and 1000.
  EXPECT_EQ(read_file(target() / "quarvel.ini"),
            "[window]\nwindow_width = 50%\n\n; 高さ\nwindow_height = 90%\n\n[search]\nmax_results = 10\n");
  EXPECT_EQ(read_file(target() / "quarvel.ini.配布時"), read_file(payload() / "quarvel.ini"));
  EXPECT_EQ(read_file(target() / "_internal/feedback.ini"), "[mail]\nto = me@example.com\n");
  EXPECT_TRUE(fs::exists(target() / "_internal/feedback.ini.配布時"));
  EXPECT_EQ(read_file(target() / "_internal/quarvel.html"), "<html>newer</html>");

  // A second run in the same session merges nothing and reports no keys.
  const std::vector<std::string> again = install();
  EXPECT_TRUE(said(again, "　　quarvel.ini に足りない設定項目はありません"));
  EXPECT_TRUE(merged().empty());
}

TEST_F(Install, WithoutKeepSettingsTheShippedSettingsReplaceTheUsers) {
  install();
  write_file(target() / "quarvel.ini", "[window]\nwindow_width = 50%\n");
  write_file(target() / "feedback.ini", "mine");
  // The Japanese word for no must switch the option off just as "false" does; the test of the
  // user's data further down uses "false".
  const std::vector<std::string> lines = install({{"keep_settings", "いいえ"}});
  EXPECT_TRUE(said(lines, "ファイルを 7 個コピーしました（既存を残したもの 0 個）"));
  EXPECT_EQ(read_file(target() / "quarvel.ini"), read_file(payload() / "quarvel.ini"));
  EXPECT_EQ(read_file(target() / "feedback.ini"), read_file(payload() / "feedback.ini"));
  // A shipped copy is put beside a settings file only when the user's own was kept. Here the file
  // itself is the shipped one, so there is nothing to set beside it or to merge.
  EXPECT_FALSE(fs::exists(target() / "quarvel.ini.配布時"));
  EXPECT_TRUE(merged().empty());
}

TEST_F(Install, AUserSettingsFileThatIsNotUtf8IsLeftWithAdvice) {
  install();
  // The byte 0x8C cannot begin a character in UTF-8, so the file as a whole is not valid UTF-8
  // even though its section header is plain ASCII.
  const std::string sjis = "[search]\n; \x8c\x9f\x8d\xf5\n";
  write_file(target() / "quarvel.ini", sjis);
  const std::vector<std::string> lines = install();
  // The reason in brackets is the text of the Failure that merge_new_keys throws for such a file.
  // The install turns it into advice and carries on, so a settings file it cannot read does not
  // block an update.
  EXPECT_TRUE(said(lines,
                   "　　quarvel.ini への書き足しはできませんでした（quarvel.ini が UTF-8 ではありません）。"
                   "quarvel.ini.配布時 を見て書き写してください"));
  EXPECT_EQ(read_file(target() / "quarvel.ini"), sjis);
  EXPECT_TRUE(fs::exists(target() / "quarvel.ini.配布時"));
}

// Every protected name holds sentinel bytes; no install, update or removal may change them.
TEST_F(Install, NeverOverwritesOrDeletesTheUsersData) {
  const std::vector<std::string> top = {"quarvel.ini", "quarvel.log", "quarvel.db", "quarvel.db-wal",
                                        "quarvel.db-shm", "feedback.ini", "faq.db"};
  // The name inside the text shows up a mix-up between files. The [window] section gives the merge
  // a place to add keys, so quarvel.ini goes through a real merge and not just a skipped one.
  auto sentinel = [](const std::string& name) { return "SENTINEL " + name + "\n[window]\nx = 1\n"; };
  auto fill = [&] {
    for (const std::string& name : top) write_file(target() / name, sentinel(name));
    write_file(target() / "_internal/feedback.ini", sentinel("_internal/feedback.ini"));
  };
  // With settings_replaced, quarvel.ini and feedback.ini must equal the payload, so the payload
  // may not change between the install and the check. In all other cases the sentinel bytes must
  // still be there.
  auto check = [&](const char* when, bool settings_replaced) {
    SCOPED_TRACE(when);
    for (const std::string& name : top) {
      const bool shipped = name == "quarvel.ini" || name == "feedback.ini";
      if (settings_replaced && shipped) {
        EXPECT_EQ(read_file(target() / name), read_file(payload() / name)) << name;
      } else if (name == "quarvel.ini") {
        // The merge may add shipped keys, but every line of the user's stays, from the first.
        EXPECT_TRUE(read_file(target() / name).starts_with(sentinel(name))) << name;
      } else {
        EXPECT_EQ(read_file(target() / name), sentinel(name)) << name;
      }
    }
    if (!settings_replaced) {
      EXPECT_EQ(read_file(target() / "_internal/feedback.ini"), sentinel("_internal/feedback.ini"));
    }
  };
  // Protected names shipped in the payload, in both folders, to tempt the copy.
  ship("quarvel.log", "shipped log");
  ship("_internal/faq.db", "shipped faq");
  fill();
  // fill() does not cover this file, so it is written here and checked by hand after the update
  // and after the removal.
  write_file(target() / "_internal/faq.db", sentinel("faq.db"));
  install();
  check("first install over existing data", false);
  EXPECT_EQ(read_file(target() / "_internal/faq.db"), sentinel("faq.db"));
  install();
  check("update", false);
  uninstall();
  check("removal", false);
  EXPECT_EQ(read_file(target() / "_internal/faq.db"), sentinel("faq.db"));
  // Shows that the removal really took the program away; without this, a removal that did nothing
  // would pass the checks above.
  EXPECT_FALSE(fs::exists(target() / "quarvel"));

  // Without keep_settings only what the payload ships may be replaced: the settings files here,
  // and the shipped log and FAQ names, which this payload carries on purpose.
  fs::remove(payload() / "quarvel.log");
  fs::remove(payload() / "_internal/faq.db");
  fill();
  install({{"keep_settings", "false"}});
  check("update without keep_settings", true);
  uninstall();
  // A removal without remove_data leaves the settings files in place even when they are the
  // shipped versions and not the user's.
  check("removal after that", true);
}

TEST_F(Install, RefusesWhileTheSearchToolRunsAndCopiesNothing) {
  // A real running program stands for the search tool: a copy of sleep under its name.
  fs::create_directories(target());
  fs::copy_file("/bin/sleep", target() / "quarvel");
  // start() returns once the platform reports the program as running, so the install below cannot
  // slip in before the child has become it.
  const pid_t pid = start(target() / "quarvel");
  try {
    install();
    FAIL() << "installed while the program ran";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), RUNNING_MESSAGE);
  }
  // The refusal must come before the first copy. A half-updated folder beside a running program
  // would be worse than no update.
  EXPECT_FALSE(fs::exists(target() / "quarvel.ini"));
  EXPECT_FALSE(fs::exists(target() / "_internal"));
  stop(pid);
  // The same folder is accepted as soon as the process has ended, so the refusal leaves nothing
  // behind that blocks a later try.
  EXPECT_NO_THROW(install());
}

// The install folder must be the user's own, real folder: never the place a link leads to, never a
// folder another user could change the program in.
TEST_F(Install, RefusesALinkOrAnotherUsersFolderAndCopiesNothing) {
  const fs::path elsewhere = root() / "elsewhere";
  write_file(elsewhere / "notes.txt", "mine");
  fs::create_directories(target().parent_path());
  // Only the last part of the path is a link; its parent is a real folder. The link leads to a
  // folder of the user's own, so being a link is enough to be refused.
  fs::create_directory_symlink(elsewhere, target());
  const std::string refused = "インストール先が、別の場所へのリンクか、ほかのユーザーのフォルダです。\n"
                              "自分のフォルダを選んでください（" + target().string() + "）";
  try {
    install();
    FAIL() << "installed through a link";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), refused);
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(elsewhere)) ++entries;
  EXPECT_EQ(entries, 1) << "nothing added where the link leads";
  EXPECT_EQ(read_file(elsewhere / "notes.txt"), "mine");

  // Without root the test ends here as skipped, after the link half above has already been
  // checked.
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // Removes the link itself and not the folder it leads to, which frees the name for a real
  // folder.
  fs::remove(target());
  fs::create_directories(target());
  ASSERT_EQ(chown(target().c_str(), 65534, 65534), 0);
  try {
    install();
    FAIL() << "installed into another user's folder";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), refused);
  }
  EXPECT_FALSE(fs::exists(target() / "quarvel"));
}

TEST_F(Install, ALeftoverProbeFileCountsAsRunning) {
  install();
  // The leftover quarvel.chk alone makes in_use() answer true for the program beside it, though no
  // process runs. The install then stops until the file is removed.
  write_file(target() / "quarvel.chk", "left over");
  EXPECT_TRUE(in_use(target() / "quarvel"));
  EXPECT_THROW(install(), Failure);
  // A program file that does not exist is never in use, otherwise a first install into an empty
  // folder could not start.
  EXPECT_FALSE(in_use(target() / "missing"));
  fs::remove(target() / "quarvel.chk");
  EXPECT_FALSE(in_use(target() / "quarvel"));
}

TEST_F(Install, AFileThatCannotBeReplacedIsSetAsideAndSweptNextTime) {
  // The helper has to be a real program, because the system refuses writes only to a file that is
  // being executed. It is added before the first install so that the target has a copy to start.
  fs::copy_file("/bin/sleep", payload() / "_internal" / "helper");
  install();
  // A running program file cannot be written on Linux (ETXTBSY), but it can be renamed.
  const pid_t pid = start(target() / "_internal" / "helper");
  const std::vector<std::string> lines = install();
  EXPECT_TRUE(said(lines, "　使用中のため名前を変えてよけ、新しいものを置きました: _internal/helper"));
  EXPECT_TRUE(said(lines,
                   "使用中だったファイル 1 個は .old_<日時> の名前で残っています（エクスプローラーなどが読み込んだままのため）。"
                   "動作には影響しません。次にインストールするときに自動で消します"));
  // The running process goes on using the renamed file, while the plain name already holds the new
  // copy.
  ASSERT_EQ(old_files(target()).size(), 1u);
  EXPECT_EQ(read_file(target() / "_internal" / "helper"), read_file("/bin/sleep"));
  stop(pid);
  const std::vector<std::string> next = install();
  // The sweep belongs to the following install and reports how many files it cleared.
  EXPECT_TRUE(said(next, "前回よけた使用中ファイル（.old_<日時>）を 1 個片づけました"));
  EXPECT_TRUE(old_files(target()).empty());
}

TEST_F(Install, AFileThatCanBeNeitherReplacedNorSetAsideStopsTheInstall) {
  fs::copy_file("/bin/sleep", payload() / "_internal" / "helper");
  install();
  const pid_t pid = start(target() / "_internal" / "helper");
  // The new bytes differ from the running program, so the last check of this test can tell the old
  // file from a replaced one.
  ship("_internal/helper", "a newer helper");
  // Something already under every set-aside name of the next minute refuses the rename as well.
  const double now = platform::now_seconds();
  // Set-aside names carry the time to the second. Starting at 12:00:30, the loop takes
  // helper.old_..._120030 up to ..._120129. A file cannot be renamed onto a folder, and the inner
  // "x" keeps each folder from being cleared by a plain remove. The install has to reach the
  // rename within these 60 seconds, or it finds a free name.
  for (int s = 0; s < 60; ++s) {
    fs::create_directories(target() / "_internal" /
                           ("helper.old_" + platform::local_time_text(now + s, "%Y%m%d_%H%M%S")) / "x");
  }
  try {
    install();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_TRUE(std::string(f.what()).starts_with("上書きできませんでした（別のプロセスが使用中）:\n  " +
                                                  (target() / "_internal" / "helper").string() + "\n"))
        << f.what();
  }
  // A stopped install must leave the old program complete under its own name, neither cut short
  // nor missing.
  EXPECT_EQ(read_file(target() / "_internal" / "helper"), read_file("/bin/sleep"));
  stop(pid);
}

TEST_F(Install, CleansTheTargetText) {
  platform::set_env_value("KELMORA_TEST_ROOT", root().string());
  std::vector<std::string> lines;
  const std::string exe =
      do_install("  \"%KELMORA_TEST_ROOT%/typed/Kelmora\"  ", {}, [&](const std::string& s) { lines.push_back(s); });
  EXPECT_EQ(exe, (root() / "typed/Kelmora/quarvel").string());
  EXPECT_EQ(lines.front(), "インストール先: " + (root() / "typed/Kelmora").string());
  EXPECT_TRUE(fs::exists(root() / "typed/Kelmora/quarvel"));
}

TEST_F(Install, TidiesStalePagesThatHaveABuiltInCounterpart) {
  ship("_internal/quarvel_v2.html", "<html>v2</html>");
  install();
  // Four names, three outcomes: quarvel_v2.html has an exact counterpart in _internal and goes;
  // QUARVEL.html differs from the built-in quarvel.html in letter case and quarvel_v3.html has no
  // counterpart, so both are reported as kept; quarvel-notes.html must simply still be there.
  write_file(target() / "quarvel_v2.html", "old copy");
  write_file(target() / "QUARVEL.html", "old main page");
  write_file(target() / "quarvel_v3.html", "user's own");
  write_file(target() / "quarvel-notes.html", "not a page copy");
  const std::vector<std::string> lines = install();
  // The message gives the reason for tidying: a page beside the program wins over the built-in
  // one, so an old copy would go on showing the old screen after a reinstall.
  const std::string tail =
      "（exe の隣にあると内蔵版より優先されるため、置いたままだと入れ直しても古い画面のままになります）";
  EXPECT_TRUE(said(lines, "　古い画面HTMLを片づけました: quarvel_v2.html" + tail));
  EXPECT_TRUE(said(lines, "　QUARVEL.html は内蔵に同じ名前が無いので残しました（自作の画面のようです）"));
  EXPECT_TRUE(said(lines, "　quarvel_v3.html は内蔵に同じ名前が無いので残しました（自作の画面のようです）"));
  EXPECT_FALSE(fs::exists(target() / "quarvel_v2.html"));
  EXPECT_TRUE(fs::exists(target() / "quarvel_v3.html"));
  EXPECT_TRUE(fs::exists(target() / "quarvel-notes.html"));
}

TEST_F(Install, AutostartFollowsItsOption) {
  std::vector<std::string> lines = install({{"autostart", "yes"}, {"desktop_shortcut", "0"}});
  EXPECT_TRUE(said(lines, "Windows起動時の自動起動: 登録しました"));
  EXPECT_FALSE(said(lines, "デスクトップにショートカット: 作成しました"));
  EXPECT_TRUE(fs::exists(autostart() / "Kelmora.desktop"));
  EXPECT_FALSE(fs::exists(desktop() / "Kelmora.desktop"));

  // Leaving autostart out counts as off, and off removes an entry made earlier. The run after this
  // one has nothing to remove and so must not report it.
  lines = install();
  EXPECT_TRUE(said(lines, "自動起動の登録を解除しました"));
  EXPECT_FALSE(fs::exists(autostart() / "Kelmora.desktop"));
  lines = install({{"startmenu_shortcut", "off"}});
  EXPECT_FALSE(said(lines, "自動起動の登録を解除しました"));
  // A start-menu entry from before stays when its option is now off.
  EXPECT_TRUE(fs::exists(applications() / "Kelmora.desktop"));
}

TEST_F(Install, StoppingFailuresCarryTheirMessages) {
  // A plain file named "install" sits where the target's parent folder belongs, so creating the
  // folder fails for root as well. Only the start of the message is compared, since the system's
  // own reason follows it.
  write_file(root() / "install", "a file where the folder should be");
  try {
    install();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_TRUE(std::string(f.what()).starts_with("インストール先のフォルダを作れません（" + target().string() + "）: "))
        << f.what();
  }
  // The blocking file is still in place, yet the message expected now is the one about the
  // payload: the payload is checked before the target folder is created.
  fs::remove_all(payload());
  try {
    install();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()),
              "インストール対象（payload）が見つかりません。\nビルド.bat でインストーラをビルドし直してください。");
  }
}

TEST(InstallDoneMessage, NamesOnlyTheShortcutsThatWereMadeAndTheKeysTheMergeAdded) {
  const std::string menu(platform::desktop_words().program_menu);
  // The four flag combinations come first; the program's path is named only when neither shortcut
  // was made. The last case adds merged keys, which are shown without their section:
  // "Search.search_as_you_type" becomes "search_as_you_type".
  struct Case {
    bool desktop, menu;
    std::vector<std::string> merged;
    std::string expect;
  } cases[] = {
      {true, true, {}, "完了しました。デスクトップまたは" + menu + "の「Kelmora」からも起動できます"},
      {true, false, {}, "完了しました。デスクトップの「Kelmora」からも起動できます"},
      {false, true, {}, "完了しました。" + menu + "の「Kelmora」からも起動できます"},
      {false, false, {}, "完了しました。/opt/資料 ツール/quarvel から起動できます"},
      {true, true, {"Search.search_as_you_type", "Feedback.teams_proxy"},
       "完了しました。デスクトップまたは" + menu +
           "の「Kelmora」からも起動できます\n設定ファイル（quarvel.ini）に新しい設定項目を 2 個書き足しました：search_as_you_type、teams_proxy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_done_message(c.desktop, c.menu, "/opt/資料 ツール/quarvel", c.merged), c.expect)
        << c.desktop << c.menu;
  }
}

TEST(InstallerSettings, ReadsItsOwnFileOverTheDefaults) {
  const fs::path file = fs::temp_directory_path() / "kelmora-setup-ini-test.ini";
  // One file holds many rules: the byte order mark is skipped, a key under [other] does not count,
  // key names are lower-cased, and both "=" and ":" separate. %X% stays as typed, since variables
  // are expanded only when do_install cleans the path.
  testutil::write_file(file, "\xEF\xBB\xBF[other]\nautostart = yes\n[Settings]\nINSTALL_DIR = %X%\\tools\nautostart: はい\n");
  const LoadedIni ini = load_ini(file);
  EXPECT_EQ(ini.path, file);
  EXPECT_EQ(ini.settings.at("install_dir"), "%X%\\tools");
  EXPECT_EQ(ini.settings.at("autostart"), "はい");
  // keep_settings is not in the file and comes from the defaults, so callers can read it with at()
  // without checking first.
  EXPECT_EQ(ini.settings.at("keep_settings"), "true");
  fs::remove(file);
  // A missing file is no error and gives exactly the defaults.
  EXPECT_EQ(load_ini(file).settings, defaults());
  EXPECT_EQ(defaults().at("install_dir"), "~/.local/share/Kelmora");
}

TEST(InstallerSettings, TruthRule) {
  // Outer spaces and letter case do not matter, but the word must be one of the accepted ones.
  // Everything else listed below is false, including the empty text, "y" and "2", so a typing slip
  // switches an option off and not on.
  for (const char* yes : {"1", "true", " TRUE ", "yes", "On", "はい"}) EXPECT_TRUE(as_bool(yes)) << yes;
  for (const char* no : {"0", "false", "", "いいえ", "y", "2"}) EXPECT_FALSE(as_bool(no)) << no;
}

}  // namespace
}  // namespace quarvel::installer

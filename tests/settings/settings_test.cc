/*
 * Writes quarvel.ini into a temporary home folder, reads it with read_ini and checks the resulting
 * Settings together with the lines left in the log. A bad value or line costs only itself and a
 * log entry, while a file that is not UTF-8 makes the whole read fail. expand and index_db_path,
 * which turn configured texts into paths, are tested on their own. The last test holds the shipped
 * settings file, the DEFAULTS table and SECTIONS together, so a change to one of them usually
 * needs the others changed too.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/failure.h"
#include "platform/paths.h"
#include "settings/ini_file.h"
#include "testutil/temp_home.h"

namespace quarvel::settings {
namespace {

using ReadIni = testutil::TempHome;

TEST_F(ReadIni, NoFileGivesEveryDefaultAndNoLog) {
  // A missing file is no error and leaves no log line. The set sizes below are those of the
  // built-in lists and change with them.
  Settings cfg = read_ini();
  EXPECT_EQ(cfg.max_results, 1000);
  EXPECT_EQ(cfg.index_mode, "bigram");
  EXPECT_TRUE(cfg.office);
  EXPECT_TRUE(cfg.folders.empty());
  EXPECT_EQ(cfg.text_exts_set.size(), 35u);
  EXPECT_EQ(cfg.exclude_dirs_set.size(), 11u);
  EXPECT_TRUE(cfg.exclude_dirs_set.contains("$recycle.bin"));
  EXPECT_EQ(cfg.exclude_files_list,
            (std::vector<std::string>{"~$*", "*.tmp", "thumbs.db", "desktop.ini"}));
  EXPECT_EQ(log_text(), "");
}

TEST_F(ReadIni, ValuesAreTypedAndBounded) {
  struct Case {
    std::string line;
    std::function<void(const Settings&)> check;
  };
  // Numbers outside their range are moved to the nearest bound, even one too large for 64 bits: 10
  // gives 50 and the 23-digit value gives 20000 for max_results. Full-width digits are read as
  // digits. A yes/no word that is not known means no, so office = 2 switches off what is on by
  // default. A number that does not parse leaves the default, 50 for max_mb.
  const std::vector<Case> cases = {
      {"office = はい", [](const Settings& c) { EXPECT_TRUE(c.office); }},
      {"office = 2", [](const Settings& c) { EXPECT_FALSE(c.office); }},
      {"office = ja", [](const Settings& c) { EXPECT_FALSE(c.office); }},
      {"pdf = On", [](const Settings& c) { EXPECT_TRUE(c.pdf); }},
      {"max_results = 10", [](const Settings& c) { EXPECT_EQ(c.max_results, 50); }},
      {"max_results = 99999999999999999999999", [](const Settings& c) { EXPECT_EQ(c.max_results, 20000); }},
      {"auto_update_min = -5", [](const Settings& c) { EXPECT_EQ(c.auto_update_min, 0); }},
      {"auto_update_min = 2000", [](const Settings& c) { EXPECT_EQ(c.auto_update_min, 1440); }},
      {"max_chars = 500", [](const Settings& c) { EXPECT_EQ(c.max_chars, 10000); }},
      {"max_mb = ０", [](const Settings& c) { EXPECT_EQ(c.max_mb, 1); }},
      {"max_mb = ＋１２", [](const Settings& c) { EXPECT_EQ(c.max_mb, 50); }},  // full-width sign is no sign
      {"page_size = １２０", [](const Settings& c) { EXPECT_EQ(c.page_size, 120); }},
      {"snippet_count = 99", [](const Settings& c) { EXPECT_EQ(c.snippet_count, 10); }},
      {"snippet_len = 1", [](const Settings& c) { EXPECT_EQ(c.snippet_len, 30); }},
      {"office_timeout_sec = 3", [](const Settings& c) { EXPECT_EQ(c.office_timeout_sec, 10); }},
      {"pdf_max_pages = -1", [](const Settings& c) { EXPECT_EQ(c.pdf_max_pages, -1); }},
      {"preview_max_chars = 5", [](const Settings& c) { EXPECT_EQ(c.preview_max_chars, 5); }},
      {"search_as_you_type = いいえ",
       [](const Settings& c) { EXPECT_FALSE(c.search_as_you_type); }},
      {"index_mode = 3", [](const Settings& c) { EXPECT_EQ(c.index_mode, "trigram"); }},
      {"index_mode = 3GRAM", [](const Settings& c) { EXPECT_EQ(c.index_mode, "trigram"); }},
      {"index_mode =  Trigram ", [](const Settings& c) { EXPECT_EQ(c.index_mode, "trigram"); }},
      {"index_mode = 2", [](const Settings& c) { EXPECT_EQ(c.index_mode, "bigram"); }},
      {"index_mode =", [](const Settings& c) { EXPECT_EQ(c.index_mode, "bigram"); }},
      {"text_exts = txt, .MD,, ..log",
       [](const Settings& c) {
         // Each part is trimmed and lowered, empty parts are dropped, and the name gets exactly
         // one leading dot: txt becomes .txt and ..log becomes .log.
         EXPECT_EQ(c.text_exts_set, (std::set<std::string>{".txt", ".md", ".log"}));
       }},
      {"exclude_dirs = Build, .Cache ,",
       [](const Settings& c) {
         // Folder names are trimmed and lowered too, but no dot is added: build stays without one.
         EXPECT_EQ(c.exclude_dirs_set, (std::set<std::string>{"build", ".cache"}));
       }},
      {"editor =  /usr/bin/gedit ", [](const Settings& c) { EXPECT_EQ(c.editor, "/usr/bin/gedit"); }},
      {"unknown_key = 1", [](const Settings& c) { EXPECT_EQ(c.max_mb, 50); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The file is written anew for each case, so no value carries over; the log does, and is
    // counted once after the loop.
    write_ini("[search]\n" + c.line + "\n");
    c.check(read_ini());
  }
  // Only the number that does not parse was logged.
  std::string log = log_text();
  // One line for all the cases together: values moved to a bound, unknown words and unknown keys
  // are accepted silently.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("[ini] max_mb = '＋１２' を読み飛ばしました"), std::string::npos) << log;
}

TEST_F(ReadIni, AnySettingsSectionCountsAndTheLaterOneWins) {
  // The sections are read in a fixed order, [window], [index], [search], whatever their order in
  // the file. So max_mb is 10, although the 20 stands further down.
  write_ini(
      "[search]\nMAX_MB = 10\n"
      "[index]\nmax_mb = 20\nmax_chars = 30000\n"
      "[window]\nmax_chars = 40000\n"
      "[Index]\npdf_max_pages = 7\n");
  Settings cfg = read_ini();
  EXPECT_EQ(cfg.max_mb, 10);        // [search] is read after [index]
  EXPECT_EQ(cfg.max_chars, 30000);  // [index] is read after [window]
  EXPECT_EQ(cfg.pdf_max_pages, 500);  // [Index] is not a settings section
}

TEST_F(ReadIni, NumbersThatDoNotParseAreLoggedAndSkipped) {
  // A semicolon after a value does not begin a comment, so max_mb in [search] is the text 50 ;
  // comment, which is no number.
  write_ini("[index]\nmax_mb = 20\n[search]\nmax_mb = 50 ; comment\nMax_Chars = lots\n");
  Settings cfg = read_ini();
  EXPECT_EQ(cfg.max_mb, 20);  // the value held so far stays
  EXPECT_EQ(cfg.max_chars, 200000);
  std::string log = log_text();
  EXPECT_NE(log.find(" [ini] max_mb = '50 ; comment' を読み飛ばしました\r\n"), std::string::npos) << log;
  // The log names the key in lower case, however the file spells it.
  EXPECT_NE(log.find(" [ini] max_chars = 'lots' を読み飛ばしました\r\n"), std::string::npos) << log;
}

TEST_F(ReadIni, UnparsableLinesAreLoggedAndTheRestIsUsed) {
  write_ini("[search]\nthis line has no separator\nmax_results = 200\n");
  EXPECT_EQ(read_ini().max_results, 200);
  EXPECT_NE(log_text().find("[ini] 読めません: quarvel.ini 2 行目: this line has no separator"),
            std::string::npos);
}

TEST_F(ReadIni, ABadLineIsLoggedOncePerChangeOfTheFileAndCut) {
  const std::string bad = "[search]\nmax_mb = " + std::string(5000, 'x') + "\nbroken line\n";
  for (int i = 0; i < 5; ++i) read_ini();  // the page polls: nothing is there to log yet
  write_ini(bad);
  for (int i = 0; i < 5; ++i) read_ini();
  std::string log = log_text();
  // Five reads, two lines: one for the number and one for the line without a separator.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("[ini] max_mb = '" + std::string(200, 'x') + "…（全 5000 文字）' を読み飛ばしました"),
            std::string::npos);
  EXPECT_LT(log.size(), 1000u);
  // After a change the warnings of the new text are logged, once.
  write_ini(bad + "max_chars = lots\n");
  for (int i = 0; i < 5; ++i) read_ini();
  log = log_text();
  // The two lines from before plus three for the new text: warnings that were already logged for
  // the old text are logged again after a change.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
}

TEST_F(ReadIni, AFileThatIsNotUtf8FailsNamingTheFile) {
  // The bad bytes stand in a comment line, and the read still fails: the encoding is checked for
  // the whole text, not just for the values used.
  write_ini("[search]\nmax_results = 200\n; \x93\xFA\x96\x7B\n");  // Shift_JIS bytes
  try {
    read_ini();
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "FormatError");
    EXPECT_NE(std::string(e.what()).find((home() / "quarvel.ini").string()), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos);
  }
}

TEST_F(ReadIni, ByteOrderMarkAndCrLfAreRead) {
  // The mark must be taken off before parsing, or the first line would not begin with the bracket
  // of its section header.
  write_ini("\xEF\xBB\xBF[search]\r\nmax_results = 300\r\n");
  EXPECT_EQ(read_ini().max_results, 300);
}

TEST_F(ReadIni, FoldersAreTrimmedExpandedAndNormalised) {
  platform::set_env_value("KELMORA_DOCS", "/srv/shared docs");
  write_ini(
      "[folders]\n"
      "01 = \"%KELMORA_DOCS%/Reports\"\n"
      "02 =    \n"
      "03 = ~/notes/./old/..//\n"
      "04 = /data/Case\n"
      "05 = /data/case\n"
      "03 = ~/memo\n");
  // Entry 02 is empty and gives no folder. The second 03 replaces the first value but keeps its
  // place, ahead of 04. Paths that differ only in case stay two folders.
  Settings cfg = read_ini();
  const std::string home = platform::home_folder().string();
  std::vector<std::string> want{"/srv/shared docs/Reports", home + "/memo", "/data/Case", "/data/case"};
  // The expected paths pass through the same function, so the test does not depend on the form it
  // gives a path on this platform.
  for (std::string& f : want) f = platform::normalize_path(f);
  EXPECT_EQ(cfg.folders, want);
}

TEST_F(ReadIni, DefaultSectionEntriesCountAsFolders) {
  write_ini("[DEFAULT]\nshared = /srv/common\n[folders]\n01 = /home/a\n");
  // The shared entries come before the section's own, which decides the order of the folders.
  EXPECT_EQ(read_ini().folders,
            (std::vector<std::string>{platform::normalize_path("/srv/common"), platform::normalize_path("/home/a")}));
}

TEST(Expand, QuotesHomeAndVariables) {
  platform::set_env_value("KELMORA_X", "/x");
  platform::set_env_value("KELMORA_UNSET", std::nullopt);
  const std::string home = platform::home_folder().string();
  struct Case {
    std::string in, out;
  };
  // A name that is not set stays as written, signs included. Percent signs pair up from the left:
  // in %KELMORA_UNSET%KELMORA_X% the second one closes the first name, so KELMORA_X is left with a
  // single sign and is not replaced. Braces mark where a name ends, which lets a letter follow
  // directly: ${KELMORA_X}a gives /xa.
  const Case cases[] = {
      {"  \"/a b\"  ", "/a b"},
      {"~", home},
      {"~/docs", home + "/docs"},
      {"~other/docs", "~other/docs"},
      {"%KELMORA_X%/a", "/x/a"},
      {"$KELMORA_X/a", "/x/a"},
      {"${KELMORA_X}a", "/xa"},
      {"%KELMORA_UNSET%/a", "%KELMORA_UNSET%/a"},
      {"$KELMORA_UNSET/a", "$KELMORA_UNSET/a"},
      {"${KELMORA_UNSET}", "${KELMORA_UNSET}"},
      {"%KELMORA_UNSET%KELMORA_X%", "%KELMORA_UNSET%KELMORA_X%"},
      {"100% sure $ 5", "100% sure $ 5"},
      {"a/./b", "a/./b"},  // nothing else changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand(c.in), c.out);
  }
}

using IndexDbPath = testutil::TempHome;

TEST_F(IndexDbPath, DefaultsToTheProgramFolderAndCreatesAFolderWhenSet) {
  Settings cfg;
  EXPECT_EQ(index_db_path(cfg), home() / "quarvel.db");
  // Two levels are missing here, and asking for the path creates both.
  cfg.index_dir = (home() / "deep" / "er").string();
  EXPECT_EQ(index_db_path(cfg), home() / "deep" / "er" / "quarvel.db");
  EXPECT_TRUE(std::filesystem::is_directory(home() / "deep" / "er"));
  cfg.index_dir = platform::path_text(home().string()) + "/索引";
  EXPECT_EQ(index_db_path(cfg), home() / platform::os_path("索引") / "quarvel.db");
  EXPECT_TRUE(std::filesystem::is_directory(home() / platform::os_path("索引")));
}

TEST_F(IndexDbPath, RelativeFolderIsTakenFromTheWorkingFolder) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(home());
  Settings cfg;
  cfg.index_dir = "rel";
  std::filesystem::path p = index_db_path(cfg);
  // The working folder belongs to the whole process, so it is put back before the check, for the
  // tests that run after this one.
  std::filesystem::current_path(old);
  EXPECT_EQ(p, home() / "rel" / "quarvel.db");
}

TEST_F(IndexDbPath, AFolderThatCannotBeCreatedFails) {
  // No folder can be made below a regular file, whatever rights the test runs with.
  write("blocker", "a file where a folder should be");
  Settings cfg;
  cfg.index_dir = (home() / "blocker" / "sub").string();
  try {
    index_db_path(cfg);
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "FileError");
    EXPECT_NE(std::string(e.what()).find("索引のフォルダを作れません"), std::string::npos);
  }
}

TEST_F(ReadIni, ShippedSettingsFileGivesTheDefaults) {
  write_ini(testutil::read_file(std::filesystem::path(KELMORA_SOURCE_DIR) / "src" / "settings" /
                                "quarvel.ini"));
  Settings shipped = read_ini();
  Settings defaults = parse_settings("");
  EXPECT_EQ(log_text(), "");
  for (const SettingKey& key : DEFAULTS) {
    SCOPED_TRACE(std::string(key.key));
    // The field is a variant of pointers to members of Settings; visiting it compares numbers,
    // switches and texts with one line, and a key added to the table is covered at once.
    std::visit([&](auto field) { EXPECT_EQ(shipped.*field, defaults.*field); }, key.field);
  }
  EXPECT_TRUE(shipped.folders.empty());

  // Every key stands once, in one fixed section, so that a later version can add keys by section.
  std::vector<std::string> errors;
  // The shipped file begins with the three-byte UTF-8 mark. read_ini copes with it, but parse_ini
  // is called directly here, so the bytes are cut off first.
  IniFile ini = parse_ini(testutil::read_file(home() / "quarvel.ini").substr(3), errors);
  EXPECT_TRUE(errors.empty());
  for (const SettingKey& key : DEFAULTS) {
    int homes = 0;
    for (std::string_view section : SECTIONS) {
      // A key placed under [DEFAULT] would show up in each settings section the file has, and so
      // be counted more than once if there are several.
      for (const IniEntry& e : ini.items(section)) homes += e.key == key.key;
    }
    EXPECT_EQ(homes, 1) << key.key;
  }
}

}  // namespace
}  // namespace quarvel::settings

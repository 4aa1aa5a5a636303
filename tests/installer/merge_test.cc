/*
 * Checks how settings keys that a release adds are merged into the user's own quarvel.ini. A merge
 * test writes a shipped and a user file, calls merge_new_keys and compares the returned
 * "section.key" names, the resulting bytes and the backup made beside the user's file. The
 * MergeLines tests look at the helpers below it, which split text into lines and recognise headers
 * and keys. The last two tests use the settings file from the source tree, so they also depend on
 * how its comments are laid out.
 */
#include "installer/merge.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/failure.h"
#include "testutil/temp_home.h"

namespace quarvel::installer {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

// The merge looks only at these sections, and their order here decides the order of the returned
// keys, whatever the order in the shipped file.
const std::vector<std::string> SECTIONS = {"window", "index", "search"};

class Merge : public testutil::TempHome {
 protected:
  // Has the same file name as the user's but lies in its own folder, so the two stay apart and
  // backups() looks only beside the user's file.
  fs::path dist() const { return home() / "dist" / "quarvel.ini"; }
  fs::path user() const { return home() / "quarvel.ini"; }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home())) {
      if (e.path().filename().string().starts_with("quarvel.ini.bak_")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(Merge, AddsMissingKeysWithTheirCommentsWhereEachSectionEnds) {
  struct Case {
    const char* name;
    std::string dist, user, merged;
    std::vector<std::string> added;
  };
  // An added block goes behind the last line of its section that is not blank, with one blank line
  // before it. In the first case "width = 1", blank, "[search]" becomes "width = 1", blank, the
  // comments and "height = 2", blank, "[search]": the user's own blank line stays and still closes
  // the section. Several blocks each get their own blank line.
  const std::vector<Case> cases = {
      {"comment lines travel with the key, before the blank line that ends the section",
       "[window]\nwidth = 9\n; c1\n; c2\nheight = 2\n[search]\nmax_results = 7\n",
       "[window]\nwidth = 1\n\n[search]\nmax_results = 5\n",
       "[window]\nwidth = 1\n\n; c1\n; c2\nheight = 2\n\n[search]\nmax_results = 5\n",
       {"window.height"}},
      {"keys compare without letter case",
       "[search]\nmax_results = 7\npage_size = 100\n", "[search]\nMax_Results = 5\n",
       "[search]\nMax_Results = 5\n\npage_size = 100\n", {"search.page_size"}},
      {"a key only commented out counts as missing",
       "[search]\nmax_results = 7\n", "[search]\n;max_results = 5\n",
       "[search]\n;max_results = 5\n\nmax_results = 7\n", {"search.max_results"}},
      {"a key kept in another section is missing in the shipped one",
       "[window]\nwidth = 1\n[search]\nmax_results = 7\n", "[window]\nwidth = 1\nmax_results = 5\n[search]\n",
       "[window]\nwidth = 1\nmax_results = 5\n[search]\n\nmax_results = 7\n", {"search.max_results"}},
      {"a missing section is appended at the end with its header",
       "[index]\n; where\nindex_dir =\n\n; kinds\noffice = はい\n", "[window]\nwidth = 1\n",
       "[window]\nwidth = 1\n\n[index]\n\n; where\nindex_dir =\n\n; kinds\noffice = はい\n",
       {"index.index_dir", "index.office"}},
      {"sections outside the list and keys before the first header are passed over",
       "stray = 1\n[folders]\n01 = /x\n[search]\n; tail comment only\n", "[search]\n", "[search]\n", {}},
      {"a key listed twice in the shipped file is added twice",
       "[search]\n; a\nmax_results = 7\n; b\nmax_results = 8\n", "[search]\n",
       "[search]\n\n; a\nmax_results = 7\n\n; b\nmax_results = 8\n", {"search.max_results", "search.max_results"}},
      {"a repeated section takes its keys from every occurrence and grows at its last",
       "[window]\na = 1\nb = 2\nc = 3\n", "[window]\na = 0\n\n[search]\n\n[window]\nb = 0\n\n\n",
       "[window]\na = 0\n\n[search]\n\n[window]\nb = 0\n\nc = 3\n\n\n", {"window.c"}},
      {"the three sections in order, key and colon forms, blanks before a block dropped",
       "[search]\n\n\n; s\nsnippet_len: 90\n[window]\nwindow_width = 90%\n",
       "[window]\n[index]\nmax_mb = 5\n[search]\n",
       "[window]\n\nwindow_width = 90%\n[index]\nmax_mb = 5\n[search]\n\n; s\nsnippet_len: 90\n",
       {"window.window_width", "search.snippet_len"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dist(), c.dist);
    write_file(user(), c.user);
    EXPECT_EQ(merge_new_keys(dist(), user(), SECTIONS), c.added);
    EXPECT_EQ(read_file(user()), c.merged);
    // The cases share one home folder, so the backup from this case is cleared before the next one
    // writes its files.
    for (const fs::path& b : backups()) fs::remove(b);
  }
}

TEST_F(Merge, NothingMissingWritesNothingAndMakesNoBackup) {
  write_file(dist(), "[search]\nmax_results = 7\n");
  // The missing final newline is deliberate: a merge that rewrote the file without need would
  // probably add one and be noticed.
  write_file(user(), "[search]\nmax_results = 5");
  const auto before = fs::last_write_time(user());
  // Lets the clock move on, so that a needless rewrite would show as a different modification
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(merge_new_keys(dist(), user(), SECTIONS).empty());
  EXPECT_EQ(read_file(user()), "[search]\nmax_results = 5");
  EXPECT_EQ(fs::last_write_time(user()), before);
  EXPECT_TRUE(backups().empty());
}

TEST_F(Merge, KeepsByteOrderMarkNewlineStyleAndFinalNewline) {
  struct Case {
    const char* name;
    std::string user, merged;
  };
  // Shipped with LF and no byte order mark, so any CR LF or mark in a result comes from the user's
  // file. The added lines take on the user's style.
  const std::string shipped = "[window]\nwidth = 1\n; new\nheight = 2\n[index]\nmax_mb = 50\n";
  // A final newline is added only when a new section is appended at the end; an insertion higher
  // up leaves the end as it was. Lone CR is understood as a line end when reading, but the file is
  // written back with LF.
  const std::vector<Case> cases = {
      {"BOM and CR LF stay", "\xEF\xBB\xBF[window]\r\nwidth = 3\r\n[index]\r\nmax_mb = 5\r\n",
       "\xEF\xBB\xBF[window]\r\nwidth = 3\r\n\r\n; new\r\nheight = 2\r\n[index]\r\nmax_mb = 5\r\n"},
      {"no BOM and LF stay", "[window]\nwidth = 3\n[index]\nmax_mb = 5\n",
       "[window]\nwidth = 3\n\n; new\nheight = 2\n[index]\nmax_mb = 5\n"},
      {"insertions only: still no final newline", "[window]\nwidth = 3\n[index]\nmax_mb = 5",
       "[window]\nwidth = 3\n\n; new\nheight = 2\n[index]\nmax_mb = 5"},
      {"a new section: ends with a newline", "[window]\nwidth = 3\nheight = 4",
       "[window]\nwidth = 3\nheight = 4\n\n[index]\n\nmax_mb = 50\n"},
      {"lone CR line ends split lines too", "[window]\rwidth = 3\r[index]\rmax_mb = 5\r",
       "[window]\nwidth = 3\n\n; new\nheight = 2\n[index]\nmax_mb = 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dist(), shipped);
    write_file(user(), c.user);
    EXPECT_FALSE(merge_new_keys(dist(), user(), SECTIONS).empty());
    EXPECT_EQ(read_file(user()), c.merged);
  }
}

TEST_F(Merge, BackupHoldsTheFileAsItWasWithItsTime) {
  write_file(dist(), "[search]\nmax_results = 7\npage_size = 100\n");
  write_file(user(), "[search]\nmax_results = 5\n");
  const auto before = fs::last_write_time(user());
  ASSERT_EQ(merge_new_keys(dist(), user(), SECTIONS), std::vector<std::string>{"search.page_size"});
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(read_file(made[0]), "[search]\nmax_results = 5\n");
  // The backup keeps the old modification time, so it still shows when the user last changed the
  // settings.
  EXPECT_EQ(fs::last_write_time(made[0]), before);
  const std::string name = made[0].filename().string();
  // The 15 characters are the local time as date, underscore and time, 8 + 1 + 6, which puts the
  // underscore at index 8.
  ASSERT_EQ(name.size(), std::string("quarvel.ini.bak_").size() + 15);
  EXPECT_EQ(name[std::string("quarvel.ini.bak_").size() + 8], '_');
}

TEST_F(Merge, RefusesAUserFileThatIsNotUtf8AndLeavesItUntouched) {
  write_file(dist(), "[search]\nmax_results = 7\n");
  // 0x8C is only valid inside a UTF-8 character, never as its first byte.
  const std::string sjis = "[search]\n; \x8c\x9f\x8d\xf5\n";
  write_file(user(), sjis);
  try {
    merge_new_keys(dist(), user(), SECTIONS);
    FAIL() << "merged a file that is not UTF-8";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "quarvel.ini が UTF-8 ではありません");
  }
  EXPECT_EQ(read_file(user()), sjis);
  // The refusal comes before the backup, so a failed merge leaves no extra file either.
  EXPECT_TRUE(backups().empty());
}

TEST(MergeLines, SplitsAtEveryUnicodeLineBreak) {
  const detail::IniLines lines =
      detail::split_ini_lines("a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\r\nj");
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  // A single CR LF is enough to set crlf, even among other kinds of line break.
  EXPECT_TRUE(lines.crlf);
  EXPECT_FALSE(lines.final_newline);
}

TEST(MergeLines, RecognisesHeadersAndKeys) {
  // Both helpers trim and lower-case the name, which is what makes the merge ignore letter case.
  // An empty result means the line is not a header or not a key.
  EXPECT_EQ(detail::section_name("  [ Window ]  "), "window");
  EXPECT_EQ(detail::section_name("[a]b]"), "");
  EXPECT_EQ(detail::section_name("[]"), "");
  EXPECT_EQ(detail::key_name("  Max_Results = 5"), "max_results");
  // The first separator of either kind ends the key, so the "=" here belongs to the value.
  EXPECT_EQ(detail::key_name("a:b=c"), "a");
  EXPECT_EQ(detail::key_name("; max_results = 5"), "");
  EXPECT_EQ(detail::key_name("# x = 1"), "");
  EXPECT_EQ(detail::key_name("= 1"), "");
  EXPECT_EQ(detail::key_name("no separator"), "");
}

}  // namespace
}  // namespace quarvel::installer

namespace quarvel::installer {
namespace {

TEST_F(Merge, AnOlderSettingsFileGetsTheWatchingKeyWithItsComment) {
  const std::string shipped = read_file(fs::path(KELMORA_SOURCE_DIR) / "src" / "settings" / "quarvel.ini");
  const std::string nl = shipped.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::size_t key = shipped.find("live_update = ");
  ASSERT_NE(key, std::string::npos);
  // Finds the start of the one comment line right above the key. The search begins before the line
  // break that ends that comment, so it meets the break in front of the ";" and steps over it.
  const std::size_t comment = shipped.rfind(nl + ";", key - nl.size() - 1) + nl.size();
  const std::size_t end = shipped.find(nl, key) + nl.size();
  const std::string block = shipped.substr(comment, end - comment);
  ASSERT_TRUE(block.starts_with("; 対象フォルダを見張って")) << block;
  // The file as the previous version shipped it, with a folder of the user's.
  const std::string older = shipped.substr(0, comment) + shipped.substr(end) + "1 = /home/user/docs" + nl;
  write_file(dist(), shipped);
  write_file(user(), older);

  EXPECT_EQ(merge_new_keys(dist(), user(), SECTIONS), (std::vector<std::string>{"index.live_update"}));
  const std::string merged = read_file(user());
  const std::size_t at = merged.find(block);
  ASSERT_NE(at, std::string::npos) << merged;
  // Together with the next check this places the block between the two headers, inside [index],
  // and not in a new section at the end of the file.
  EXPECT_LT(at, merged.find("[search]")) << "added to the index section";
  EXPECT_GT(at, merged.find("[index]"));
  EXPECT_NE(merged.find("1 = /home/user/docs"), std::string::npos);
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(Merge, AnOlderSettingsFileGetsTheOcrKeysWithTheirComments) {
  const std::string shipped = read_file(fs::path(KELMORA_SOURCE_DIR) / "src" / "settings" / "quarvel.ini");
  const std::string nl = shipped.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // Searching with the line break in front finds "ocr" only as a key at the start of a line. The
  // result is the position of that break, so the end of the last key line has to be searched from
  // behind it.
  const std::size_t first = shipped.find(nl + "ocr = ");
  const std::size_t last = shipped.find(nl + "ocr_max_pages = ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  const std::size_t comment = shipped.rfind(nl + ";", first - 1) + nl.size();
  const std::size_t end = shipped.find(nl, last + nl.size()) + nl.size();
  const std::string block = shipped.substr(comment, end - comment);
  ASSERT_TRUE(block.starts_with("; スキャンした PDF")) << block;
  const std::string older = shipped.substr(0, comment) + shipped.substr(end) + "1 = /home/user/docs" + nl;
  write_file(dist(), shipped);
  write_file(user(), older);

  EXPECT_EQ(merge_new_keys(dist(), user(), SECTIONS),
            (std::vector<std::string>{"index.ocr", "index.ocr_images", "index.ocr_max_pages"}));
  // Each key comes with its comment, in the shipped order, at the end of the index section.
  const std::string merged = read_file(user());
  std::size_t after = merged.find("[index]");
  // Walks the block two lines at a time: the inner find ends the comment line, the outer one the
  // key line. This relies on each key having exactly one comment line. The pairs are looked up one
  // by one because the merge puts a blank line before each, so the block is no longer in one
  // piece.
  for (std::size_t from = 0; from < block.size();) {
    const std::size_t key_end = block.find(nl, block.find(nl, from) + nl.size()) + nl.size();
    const std::string pair = block.substr(from, key_end - from);
    SCOPED_TRACE(pair);
    const std::size_t at = merged.find(pair);
    ASSERT_NE(at, std::string::npos) << merged;
    EXPECT_GT(at, after);
    EXPECT_LT(at, merged.find("[search]"));
    // The next pair must be found behind this one, which proves the shipped order.
    after = at;
    from = key_end;
  }
}

}  // namespace
}  // namespace quarvel::installer

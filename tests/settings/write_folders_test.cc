/*
 * Checks that a folder list written to quarvel.ini reads back unchanged, and that the rest of the
 * file survives the rewrite. Each test starts in the fresh folder of TempHome, with no file or
 * with one put there by write_ini, calls write_folders and looks at the bytes left on disk. Bytes
 * are compared because line ends, the byte order mark and the user's own comments would not show
 * in the parsed settings. Where the write succeeds, read_ini must also give back the same folders
 * in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/failure.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "testutil/temp_home.h"

namespace quarvel::settings {
namespace {

using WriteFolders = testutil::TempHome;

// The folders as reading gives them back: in the form this system writes paths.
std::vector<std::string> normalized(std::vector<std::string> folders) {
  std::transform(folders.begin(), folders.end(), folders.begin(), [](const std::string& f) { return platform::normalize_path(f); });
  return folders;
}

// Expected only when the file is created or already began with it; an existing file without the
// mark stays without.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Written only along with a new [folders] header. A section that is already there keeps its own
// comments and does not gain this one.
constexpr std::string_view COMMENT =
    "; 検索の対象にするフォルダ（画面の［対象フォルダ］から足す・外すと、ここが書き換わります）";

TEST_F(WriteFolders, CreatesTheFileWithMarkAndCrLf) {
  write_folders({"/home/a", "/srv/b"});
  EXPECT_EQ(read("quarvel.ini"), std::string(BOM) + "[folders]\r\n" + std::string(COMMENT) +
                                     "\r\n01 = /home/a\r\n02 = /srv/b\r\n");
  EXPECT_EQ(read_ini().folders, normalized({"/home/a", "/srv/b"}));
}

TEST_F(WriteFolders, RewritesOnlyTheSectionBody) {
  struct Case {
    std::string name, before;
    std::vector<std::string> folders;
    std::string after;
  };
  // The first two cases differ in the blank line before the new section: one is added after
  // "max_results = 200", but none when the file already ends with an empty line.
  const std::vector<Case> cases = {
      {"appends a section after a non-blank last line, keeping LF and no mark",
       "[search]\nmax_results = 200\n",
       {"/x"},
       "[search]\nmax_results = 200\n\n[folders]\n" + std::string(COMMENT) + "\n01 = /x\n"},
      {"one CR LF anywhere makes every line end CR LF",
       "[search]\nmax_results = 200\r\n\n",
       {"/x"},
       "[search]\r\nmax_results = 200\r\n\r\n[folders]\r\n" + std::string(COMMENT) +
           "\r\n01 = /x\r\n"},
      {"comments right under the header stay, comments among entries go, one empty line before "
       "the next section",
       "[folders]\n; mine\n# also mine\n\n01 = /old\n; between\n02 = /old2\n\n\n[search]\nx = 1\n",
       {"/new"},
       "[folders]\n; mine\n# also mine\n01 = /new\n\n[search]\nx = 1\n"},
      {"an empty list keeps header and comments and writes no entries",
       "[folders]\n; mine\n01 = /old\n",
       {},
       "[folders]\n; mine\n"},
      {"lines outside the section stay character for character",
       "  ; odd  spacing  \n[index]\nmax_mb=7   \n[folders]\n01 = /a\n",
       {"/a", "/b"},
       "  ; odd  spacing  \n[index]\nmax_mb=7   \n[folders]\n01 = /a\n02 = /b\n"},
      {"a header in other letter case is written the way the program reads it",
       "[ Folders ]\n01 = /a\n",
       {"/b"},
       "[folders]\n01 = /b\n"},
      {"entries of a second folders section would come back when read, so they go",
       "[folders]\n01 = /a\n[index]\nmax_mb = 7\n[folders]\n; kept\n02 = /gone\n",
       {"/b"},
       "[folders]\n01 = /b\n\n[index]\nmax_mb = 7\n[folders]\n; kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole file, so no case sees what the one before it left.
    write_ini(c.before);
    write_folders(c.folders);
    EXPECT_EQ(read("quarvel.ini"), c.after);
    EXPECT_EQ(read_ini().folders, normalized(c.folders));
  }
}

TEST_F(WriteFolders, KeepsTheByteOrderMarkWhenThereWasOne) {
  write_ini(std::string(BOM) + "[folders]\n01 = /a\n");
  write_folders({"/b"});
  EXPECT_EQ(read("quarvel.ini"), std::string(BOM) + "[folders]\n01 = /b\n");
}

TEST_F(WriteFolders, KeysRunFromZeroOneToOneHundred) {
  std::vector<std::string> folders;
  for (int i = 1; i <= 100; ++i) folders.push_back("/f" + std::to_string(i));
  write_folders(folders);
  std::string text = read("quarvel.ini");
  // The line ends on both sides are part of the pattern; without the last one, "01 = /f1" would
  // also be found in a line that goes on, such as "01 = /f10".
  EXPECT_NE(text.find("\r\n01 = /f1\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n10 = /f10\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n99 = /f99\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n100 = /f100\r\n"), std::string::npos);
  // The order matters here: sorted as text, key 100 would come between 10 and 11, and /f100 would
  // no longer be last.
  EXPECT_EQ(read_ini().folders, normalized(folders));
}

TEST_F(WriteFolders, RefusesAFileThatIsNotUtf8AndLeavesItAlone) {
  // The byte 0x93 can only continue a UTF-8 sequence, and after "/" there is none to continue.
  const std::string sjis = "[folders]\n01 = /\x93\xFA\x96\x7B\n";
  write_ini(sjis);
  EXPECT_THROW(write_folders({"/x"}), Failure);
  EXPECT_EQ(read("quarvel.ini"), sjis);
}

}  // namespace
}  // namespace quarvel::settings

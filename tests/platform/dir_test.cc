/*
 * Checks how file names of arbitrary bytes travel through the program as text and how a folder is
 * listed. path_text() turns a name into valid UTF-8 and os_path() turns it back into the same
 * bytes; readable_name() is for display and may lose information. list_dir() gives its names in
 * the path_text() form, so a name that is not UTF-8 can still be found in a listing.
 */
#include "platform/dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/unicode.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

TEST(PathText, RoundTripsAnyBytesAndIsAlwaysUtf8) {
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::vector<std::string> names = {"plain.txt", "日本語.txt", "\x93\xFA\x96\x7B.txt", "\xFF",
                                    "a\xEE\xBE\x80z" /* U+EF80 already in the name */};
  for (int i = 0; i < 2000; ++i) {
    std::string s(1 + rng() % 12, '\0');
    // Values from 1 to 255: a file name cannot hold a zero byte.
    for (char& c : s) c = static_cast<char>(1 + rng() % 255);
    names.push_back(s);
  }
  for (const std::string& name : names) {
    std::string text = path_text(name);
    EXPECT_TRUE(is_valid_utf8(text)) << name;
    EXPECT_EQ(os_path(text), name);
  }
  EXPECT_EQ(path_text("日本語.txt"), "日本語.txt");
  // Already valid UTF-8, yet it has to be changed, unlike ordinary text; the loop above shows that
  // os_path() still restores it.
  EXPECT_NE(path_text("a\xEE\xBE\x80z"), "a\xEE\xBE\x80z");
}

TEST(ReadableName, DecodesShiftJisNamesAndMarksTheRest) {
  EXPECT_EQ(readable_name(path_text("報告.txt")), "報告.txt");
  EXPECT_EQ(readable_name(path_text("\x93\xFA\x96\x7B.txt")), "日本.txt");
  // The single bytes only Windows decodes come out as Windows shows them.
  EXPECT_EQ(readable_name(path_text("a\xFF\xFE.txt")), "a\xEF\xA3\xB3\xEF\xA3\xB2.txt");
  // 0x81 opens a two-byte character that a blank cannot complete, so the name as a whole does not
  // decode. The 0xFF is then marked as well, although it decodes in the name above.
  EXPECT_EQ(readable_name(path_text("a\x81 b\xFF.txt")), "a\xEF\xBF\xBD b\xEF\xBF\xBD.txt");
}

using ListDir = testutil::TempHome;

TEST_F(ListDir, MapsHiddenNamesAndLinksAndNeverFollows) {
  write("d/plain.txt", "12345");
  write("d/.hidden", "");
  std::filesystem::create_directory(home() / "d" / "sub");
  std::filesystem::create_symlink(home() / "d" / "sub", home() / "d" / "link_dir");
  std::filesystem::create_symlink(home() / "d" / "plain.txt", home() / "d" / "link_file");
  write(std::string("d/") + "\x93\xFA.txt", "x");
  Listing l = list_dir((home() / "d").string());
  ASSERT_EQ(l.error, 0);
  std::map<std::string, DirEntry> by_name;
  for (const DirEntry& e : l.entries) by_name[e.name] = e;
  // The six entries made above; the folder's own . and .. are not listed.
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_EQ(by_name["plain.txt"].size, 5);
  EXPECT_EQ(by_name["plain.txt"].attrs, 0u);
  // Seconds since 1970, where 1e9 falls in 2001; a time left at zero would fail.
  EXPECT_GT(by_name["plain.txt"].mtime, 1e9);
  EXPECT_EQ(by_name[".hidden"].attrs, FA_HIDDEN);
  EXPECT_TRUE(by_name["sub"].is_dir);
  // A link to a folder is not reported as one, so a walk that enters folders by is_dir does not
  // leave the tree or run in circles.
  EXPECT_FALSE(by_name["link_dir"].is_dir);
  EXPECT_EQ(by_name["link_dir"].attrs, FA_REPARSE);
  EXPECT_EQ(by_name["link_file"].attrs, FA_REPARSE);
  EXPECT_TRUE(by_name.contains(path_text("\x93\xFA.txt")));
}

TEST_F(ListDir, ReportsWhyAFolderCannotBeListed) {
  // The error is the errno value, which tells a missing folder from a path that is a file.
  EXPECT_EQ(list_dir((home() / "missing").string()).error, ENOENT);
  write("file", "");
  EXPECT_EQ(list_dir((home() / "file").string()).error, ENOTDIR);
}

}  // namespace
}  // namespace quarvel::platform

/*
 * Parses short INI texts held in the tests and looks at what items() then gives for a section. The
 * first tests settle how a line is split into key and value, skipped as a comment or added to the
 * value before it. The later ones cover merging, of repeated sections and of [DEFAULT] entries
 * into the others. A line that cannot be read does not stop the parser: it adds a message to
 * errors, and the entries after it still count.
 */
#include "settings/ini_file.h"

#include <gtest/gtest.h>

namespace quarvel::settings {
namespace {

// The value of `key` in section `name` as it is read (DEFAULT merged), or "<none>".
std::string value_of(const IniFile& ini, std::string_view name, std::string_view key) {
  for (const IniEntry& e : ini.items(name)) {
    // Compared exactly, so callers give the key in lower case, the form items() hands out: Three
    // in the text is asked for as three.
    if (e.key == key) return e.value;
  }
  return "<none>";
}

TEST(IniFile, ReadsEntriesWithEitherSeparator) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini(
      "[a]\n"
      "one = 1\n"
      "two: 2\n"
      "Three =  spaced value  \n"
      "url = http://x/?q=1\n"
      "empty =\n",
      errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(value_of(ini, "a", "one"), "1");
  EXPECT_EQ(value_of(ini, "a", "two"), "2");
  EXPECT_EQ(value_of(ini, "a", "three"), "spaced value");
  EXPECT_EQ(value_of(ini, "a", "url"), "http://x/?q=1");  // only the first separator splits
  EXPECT_EQ(value_of(ini, "a", "empty"), "");
}

TEST(IniFile, CommentsAreWholeLinesOnly) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini(
      "; top comment\n"
      "[a]\n"
      "   # indented comment\n"
      "v = 50 ; not a comment\n",
      errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(value_of(ini, "a", "v"), "50 ; not a comment");
}

TEST(IniFile, IndentedLinesContinueAValue) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini(
      "[a]\n"
      "list = one,\n"
      "  two,\n"
      "  ; a comment in between is skipped\n"
      "\n"
      "  three\n"
      "\n"
      "\n"
      "next = x\n",
      errors);
  EXPECT_TRUE(errors.empty());
  // The comment line leaves nothing behind, the blank line before three stays as an empty line,
  // and the two blank lines after it are dropped.
  EXPECT_EQ(value_of(ini, "a", "list"), "one,\ntwo,\n\nthree");
  EXPECT_EQ(value_of(ini, "a", "next"), "x");
}

TEST(IniFile, RepeatedSectionsAndKeysMergeAndTheLaterValueWins) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini(
      "[a]\n01 = first\n02 = second\n"
      "[b]\nx = 1\n"
      "[a]\n01 = again\n",
      errors);
  std::vector<IniEntry> a = ini.items("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].key, "01");
  EXPECT_EQ(a[0].value, "again");  // the later value, at the first place
  EXPECT_EQ(a[1].value, "second");
}

TEST(IniFile, DefaultEntriesCountInEveryOtherSection) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini("[DEFAULT]\nshared = d\nboth = d\n[a]\nboth = a\n[b]\n", errors);
  EXPECT_EQ(value_of(ini, "a", "shared"), "d");
  EXPECT_EQ(value_of(ini, "a", "both"), "a");
  EXPECT_EQ(value_of(ini, "b", "shared"), "d");
  // A section must stand in the text to receive the shared entries: the empty [b] does, an absent
  // name gets nothing.
  EXPECT_EQ(value_of(ini, "missing", "shared"), "<none>");
}

TEST(IniFile, SectionNamesMatchExactlyKeysIgnoreCase) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini("[Index]\nMAX_MB = 10\n", errors);
  EXPECT_FALSE(ini.has_section("index"));
  EXPECT_EQ(value_of(ini, "Index", "max_mb"), "10");
}

TEST(IniFile, UnparsableLinesAreReportedAndTheRestIsUsed) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini(
      "before = header\n"
      "[a]\n"
      "no separator here\n"
      " = no key\n"
      "ok = yes\n",
      errors);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "1 行目: before = header");
  EXPECT_EQ(errors[1], "3 行目: no separator here");
  EXPECT_EQ(value_of(ini, "a", "ok"), "yes");
}

TEST(IniFile, LineEndsOfEveryKindSplitLines) {
  std::vector<std::string> errors;
  IniFile ini = parse_ini("[a]\r\nx = 1\ry = 2\nz = 3", errors);
  EXPECT_EQ(value_of(ini, "a", "x"), "1");
  EXPECT_EQ(value_of(ini, "a", "y"), "2");
  EXPECT_EQ(value_of(ini, "a", "z"), "3");
  // CRLF is one line end, the empty line counts, and the last line end opens no fourth line.
  EXPECT_EQ(split_lines("a\r\n\nb\n").size(), 3u);
}

}  // namespace
}  // namespace quarvel::settings

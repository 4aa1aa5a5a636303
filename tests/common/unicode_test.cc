/*
 * Pins down the UTF-8 helpers with small literal inputs: validity, repair, counting and cutting by
 * code point, trimming and lower case. The tests share no state.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Utf8, ValidityFollowsUnicodeWellFormedness) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"日本語のテキスト", true},
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xC0\xAF", false},              // overlong "/"
      {"\xED\xA0\x80", false},          // encoded surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"abc\xE3\x81", false},           // cut in the middle of a character
      {"\x80", false},                  // stray continuation byte
      {std::string("a\0b", 3), true},   // NUL is a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, RepairReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(to_valid_utf8("ok"), "ok");
  // E3 81 begins a well-formed three-byte character, so both bytes become one U+FFFD; C0 can begin
  // none, so C0 and AF each get their own. The literal is split because "\x81A" would be read as
  // one longer hex escape.
  EXPECT_EQ(to_valid_utf8("\xE3\x81" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(Utf8, CountsAndCutsByCodePoint) {
  // Eight bytes (1 + 3 + 4) but three characters.
  EXPECT_EQ(count_chars("a日\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(head_chars("a日本", 2), "a日");
  // A count past the end gives the whole text.
  EXPECT_EQ(head_chars("ab", 5), "ab");
  EXPECT_EQ(head_chars("ab", 0), "");
}

TEST(Utf8, TrimRemovesUnicodeBlanksOnly) {
  EXPECT_EQ(trim("\t  x y \r\n"), "x y");
  EXPECT_EQ(trim("\xE3\x80\x80値\xE3\x80\x80"), "値");  // ideographic space
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, LowerCaseIsFullUnicode) {
  EXPECT_EQ(to_lower("ABC.TXT"), "abc.txt");
  EXPECT_EQ(to_lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(to_lower("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(to_lower("はい"), "はい");
}

}  // namespace
}  // namespace quarvel

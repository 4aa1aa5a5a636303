#include "extract/plain_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string utf16be(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

TEST(TextLike, FewerThanOneBadInAHundred) {
  EXPECT_TRUE(text_like(""));
  EXPECT_TRUE(text_like("tab\tlf\ncr\rff\f"));
  EXPECT_FALSE(text_like(std::string(99, 'a') + "\x01"));  // 1 bad in 100 is too many
  EXPECT_TRUE(text_like(std::string(100, 'a') + "\x01"));  // 1 in 101 is not
  EXPECT_FALSE(text_like(std::string(98, 'a') + "\x01\x02"));
  EXPECT_FALSE(text_like(std::string(99, 'a') + "\x7F"));
  EXPECT_TRUE(text_like(std::string(100, 'a') + "\xEF\xBF\xBD"));  // 1 in 101
  EXPECT_FALSE(text_like(std::string(50, 'a') + "\xEF\xBF\xBD"));
  // Only the first 20000 characters are looked at.
  EXPECT_TRUE(text_like(std::string(20000, 'a') + std::string(1000, '\x01')));
}

TEST(LooksBinary, ZeroBytesOrThreeInAHundredControls) {
  EXPECT_FALSE(looks_binary(""));
  EXPECT_TRUE(looks_binary(std::string("ab\0c", 4)));
  EXPECT_FALSE(looks_binary("\t\n\v\f\r text"));
  EXPECT_FALSE(looks_binary(std::string(98, 'a') + "\x01\x02"));  // 2 in 100
  EXPECT_TRUE(looks_binary(std::string(97, 'a') + "\x01\x1B\x7F"));  // 3 in 100
  // Only the first 8192 bytes count.
  EXPECT_FALSE(looks_binary(std::string(8192, 'a') + std::string(1000, '\x01')));
}

TEST(SniffText, RecognisesEachEncoding) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string> text;
  };
  const std::u16string ja = u"日本語 text\n";
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"UTF-8 with mark and a bad byte", "\xEF\xBB\xBF" "ok\xFF!", "ok\xEF\xBF\xBD!"},
      {"UTF-16LE with mark", "\xFF\xFE" + utf16le(ja), "日本語 text\n"},
      {"UTF-16BE with mark", "\xFE\xFF" + utf16be(ja), "日本語 text\n"},
      {"UTF-16LE without mark", utf16le(ja), "日本語 text\n"},
      {"UTF-16BE without mark", utf16be(ja), "日本語 text\n"},
      {"odd length with a zero byte", utf16le(ja) + "x", std::nullopt},
      {"UTF-8 of odd length with one stray zero byte", std::string("abc\0def", 7), std::nullopt},
      {"plain UTF-8", "日本語", "日本語"},
      {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67",
       "日本語のテキスト"},
      {"binary controls", std::string(50, '\x01') + "abc", std::nullopt},
      {"EUC-JP that code page 932 cannot read",
       "\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5\xAD\xA5\xB9\xA5\xC8", "日本語のテキスト"},
      {"EUC-JP kana that code page 932 reads as half-width katakana",
       "\xA4\xA2\xA4\xA4\xA4\xA6\xA4\xA8\xA4\xAA", "あいうえお"},
      {"Shift_JIS half-width katakana that EUC-JP reads as kanji", "\xB1\xB2\xB3\xB4", "ｱｲｳｴ"},
      {"ISO-2022-JP", "\x1B$B7oL>\x1B(B: \x1B$B2q5D$NM=Dj\x1B(B\n", "件名: 会議の予定\n"},
      {"terminal colours are no ISO-2022-JP", "\x1B[1mbold\x1B[0m" + std::string(80, 'a'),
       "\x1B[1mbold\x1B[0m" + std::string(80, 'a')},
      {"a broken ISO-2022-JP sequence is read as before", "\x1B$B!\x1B(B" + std::string(80, 'a'),
       "\x1B$B!\x1B(B" + std::string(80, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_text(c.bytes), c.text);
  }
}

TEST(SniffText, RefusesHighBytesThatDecodeToReplacements) {
  // Bytes 0x85..0x86 lead no assigned characters in code page 932.
  std::string junk;
  for (int i = 0; i < 100; ++i) junk += "ab\x85\x40";
  EXPECT_EQ(sniff_text(junk), std::nullopt);
}

using ReadTextFile = testutil::TempHome;

TEST_F(ReadTextFile, ReadsOnlyTheHeadTheBudgetNeedsAndCutsAtALineFeed) {
  std::string line(99, 'x');
  line += '\n';
  std::string big;
  while (big.size() < 50000) big += line;
  auto path = write("big.txt", big);
  clear_cut();
  std::string text = read_text_file(path, 10000);
  // 40004 bytes are read; the last line feed among them ends the text.
  EXPECT_EQ(text.size(), 40000u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(cut_hit());
}

TEST_F(ReadTextFile, AFileOfExactlyTheByteLimitIsReadWhole) {
  auto path = write("exact.txt", std::string(40000, 'y'));
  clear_cut();
  EXPECT_EQ(read_text_file(path, 10000).size(), 40000u);
  EXPECT_FALSE(cut_hit());
  clear_cut();
  auto more = write("more.txt", std::string(40001, 'y'));
  EXPECT_EQ(read_text_file(more, 10000).size(), 40001u);  // no line feed: nothing to cut at
  EXPECT_TRUE(cut_hit());
}

TEST_F(ReadTextFile, OneLongLineCutInsideACharacterStaysUtf8) {
  std::string line;
  while (line.size() < 50000) line += "日本語";
  auto path = write("one_line.txt", line);
  // 40004 bytes end inside a three-byte character. Read as code page 932 the whole head would turn
  // into other characters; the broken character is dropped instead.
  clear_cut();
  std::string text = read_text_file(path, 10000);
  EXPECT_TRUE(cut_hit());
  EXPECT_EQ(text.size(), 40002u);
  EXPECT_EQ(text, line.substr(0, 40002));
  EXPECT_EQ(sniff_text(line.substr(0, 40004)).value_or("").find("日本語"), std::string::npos)
      << "without the repair the head decodes as code page 932";
}

TEST_F(ReadTextFile, Utf16CutKeepsTheLastLineFeedWhole) {
  std::u16string line = u"日本語のテキスト\n";
  std::u16string all;
  while (all.size() * 2 < 50000) all += line;
  auto path = write("u16.txt", "\xFF\xFE" + utf16le(all));
  clear_cut();
  std::string text = read_text_file(path, 10000);
  EXPECT_TRUE(cut_hit());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(text.starts_with("日本語のテキスト\n日本語"));
}

TEST_F(ReadTextFile, EmptyFileGivesEmptyText) {
  EXPECT_EQ(read_text_file(write("empty.txt", ""), 10000), "");
}

TEST_F(ReadTextFile, NotTextFailsWithTheUserMessage) {
  try {
    read_text_file(write("data.txt", std::string("\x01\x02\x03\0\x05", 5)), 10000);
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), NOT_TEXT);
  }
}

TEST_F(ReadTextFile, MissingFileFailsWithFileError) {
  try {
    read_text_file(home() / "gone.txt", 10000);
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "FileError");
  }
}

TEST_F(ReadTextFile, HtmlLosesScriptsStylesTagsAndDecodesReferences) {
  const std::string page =
      "<html><HEAD><Style type=x>p { color: red }</STYLE ></head>\n"
      "<body>A&nbsp;B &amp; C<script>\nvar secret = 1;\n</script>D"
      "<scripts>kept</scripts><p>E</p></body></html>";
  std::string text = read_text_file(write("page.HTM", page), 0);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find("A B & C"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_NE(text.find(" D "), std::string::npos);
}

// What a browser shows for each piece of a page (as Python's html.unescape decodes the same
// references): numeric references, HTML5's named ones (also those HTML 4 never had, and the old
// ones without their semicolon), nothing of scripts, comments or attributes.
TEST(HtmlText, ShowsThePageAsABrowserDoes) {
  const struct {
    std::string_view html, shown;
  } cases[] = {
      {"<title>Event Loop &#8212; Python 3.11.2 documentation</title>", "Event Loop — Python 3.11.2 documentation"},
      {"<p>&ldquo;ミドル C&rdquo;</p>", "“ミドル C”"},
      {"<p>AT&amp;T &#x41;&#66;</p>", "AT&T AB"},
      {"<p>&NotSquareSubsetEqual; &bigstar; &fjlig;</p>", "⋢ ★ fj"},
      {"<p>&copy 2024 &lt3</p>", "© 2024 <3"},
      {"<p>&nosuchname; &#xD800; &#0;</p>", "&nosuchname; \uFFFD \uFFFD"},
      {"<p title='&amp;x'>a<!-- b &amp; c -->d</p>", "a d"},
      {"<script>if (a &amp;&amp; b) x();</script><style>p{}</style>z", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(std::string(trim(html_text(c.html))), c.shown);
  }
}

TEST(HtmlText, DeepNestingAndBrokenMarkupTakeOnePass) {
  // A tree parse of this page takes minutes: the nesting is never built.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>&amp;";
  deep += "bottom";
  const std::string text = html_text(deep);
  EXPECT_EQ(std::count(text.begin(), text.end(), '&'), 200000);
  EXPECT_TRUE(text.ends_with("&bottom"));
  // A "<" without its ">" is text; nothing in the text can end the reading early.
  EXPECT_EQ(std::string(trim(html_text("<p>a < b &amp; c</textarea d &lt;/textarea"))), "a < b & c</textarea d </textarea");
  EXPECT_EQ(html_text(""), "");
}

TEST(ShrinkBlankLines, RunsOfBlankLinesBecomeOne) {
  EXPECT_EQ(shrink_blank_lines("a\n \n\t\n\n  b\nc  d\n\n"), "a\n\nb\nc  d\n\n");
  EXPECT_EQ(shrink_blank_lines("one\ntwo"), "one\ntwo");
  std::string page = "<html>\n<body>\n";
  for (int i = 0; i < 50; ++i) page += "<div>\n  <span>\n  </span>\n</div>\n";
  page += "<p>first</p>\n\n\n<p>second</p>\n</body></html>";
  const std::string text = html_text(page);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 6) << text;
}

TEST(DecodeXmlRefs, OnlyXmlsOwnReferences) {
  EXPECT_EQ(decode_xml_refs("AT&amp;T &lt;a&gt; &quot;q&quot; &apos;s&apos; &#8212;&#x41;"), "AT&T <a> \"q\" 's' —A");
  // HTML's names are no XML references; broken or out-of-range numbers stay as written.
  EXPECT_EQ(decode_xml_refs("&nbsp2 &copy; &#; &#x110000; &#55296; &#12 & &amp;amp;"),
            "&nbsp2 &copy; &#; &#x110000; &#55296; &#12 & &amp;");
}

TEST_F(ReadTextFile, AHugeLimitReadsTheFileWhole) {
  const std::string body(1024, 'z');
  const auto path = write("small.txt", body);
  // The byte cap is four times the limit: these used to wrap to nothing or to a few bytes.
  for (std::int64_t limit : {std::numeric_limits<std::int64_t>::max(), std::int64_t{4611686018427387904},
                             std::int64_t{4611686018427387903}, std::int64_t{1} << 61}) {
    SCOPED_TRACE(limit);
    clear_cut();
    EXPECT_EQ(read_text_file(path, limit), body);
    EXPECT_FALSE(cut_hit());
  }
}

TEST(StripScripts, ThousandsOfUnclosedScriptsTakeOnePass) {
  // Each unclosed "<script" used to search to the end of the text again: with this input that
  // is hours of work; in one pass it is milliseconds.
  std::string page;
  for (int i = 0; i < 600000; ++i) page += "<script>x</b>";
  EXPECT_EQ(strip_scripts(page), page);
  // A style that never closes does not keep a later script from going.
  EXPECT_EQ(strip_scripts("<style>a<style>b <script>c</script> d"), "<style>a<style>b   d");
}

TEST(StripScripts, AStopRequestEndsTheWorkOnOneFile) {
  std::string page;
  for (int i = 0; i < 100000; ++i) page += "<script>x</b><p>";
  std::atomic<bool> stop = false;
  {
    StopScope watching(stop);
    EXPECT_NO_THROW(strip_tags(strip_scripts(page)));
    stop = true;
    EXPECT_THROW(strip_scripts(page), Stopped);
    EXPECT_THROW(strip_tags(page), Stopped);
  }
  // Outside the scope nothing watches the flag.
  EXPECT_NO_THROW(strip_scripts(page));
}

TEST_F(ReadTextFile, AStopRequestEndsTheReadOfAFile) {
  const auto path = write("page.html", "<p>text</p>");
  std::atomic<bool> stop = true;
  StopScope watching(stop);
  EXPECT_THROW(read_text_file(path, 0), Stopped);
}

TEST_F(ReadTextFile, XmlKeepsScriptTextOnlyTagsGo) {
  std::string text = read_text_file(write("a.xml", "<r><script>keep me</script><a x='1'/></r>"), 0);
  EXPECT_EQ(text, "  keep me   ");
  EXPECT_EQ(read_text_file(write("b.xml", "<r>AT&amp;T &ldquo;</r>\n\n\n<s/>"), 0), " AT&T &ldquo;\n\n");
  // Other files keep their markup.
  EXPECT_EQ(read_text_file(write("a.txt", "<b>bold</b>"), 0), "<b>bold</b>");
}

}  // namespace
}  // namespace quarvel::extract

#include "extract/norm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/unicode.h"
#include "platform/paths.h"

namespace quarvel::extract {
namespace {

// Debian ships the file compressed (package unicode-data); bzcat comes with bzip2.
constexpr const char* NORMALIZATION_TEST = "/usr/share/unicode/NormalizationTest.txt.bz2";

std::string read_compressed(const char* path) {
  std::string out;
  if (!std::filesystem::exists(path)) return out;
  FILE* pipe = popen((std::string("bzcat ") + path).c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// "0041 030A" -> UTF-8
std::string from_hex(std::string_view field) {
  std::string out;
  std::istringstream in{std::string(field)};
  std::string hex;
  while (in >> hex) append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

// Every line of Unicode's own test file: NFKC of each of the five columns is column four; every
// code point not listed in its first part stays as it is.
TEST(Norm, AgreesWithUnicodeNormalizationTestEveryLine) {
  if (platform::is_windows()) GTEST_SKIP() << "Unicode's test file is read through bzcat, a Linux program";
  std::istringstream file(read_compressed(NORMALIZATION_TEST));
  ASSERT_FALSE(file.str().empty()) << NORMALIZATION_TEST << " is missing (Debian package unicode-data)";
  std::string line;
  std::set<char32_t> part1;
  bool in_part1 = false;
  int lines = 0, failures = 0;
  while (std::getline(file, line)) {
    if (line.starts_with("@Part")) {
      in_part1 = line.starts_with("@Part1 ");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      std::size_t semi = line.find(';', start);
      cols.push_back(from_hex(std::string_view(line).substr(start, semi - start)));
      start = semi + 1;
    }
    if (in_part1) part1.insert(std::stoul(line.substr(0, line.find(';')), nullptr, 16));
    ++lines;
    // NFKC alone is norm's first rules; the look-alikes folded after it are tested below.
    for (const std::string& col : cols) {
      if (norm(col, 1) != cols[3] && ++failures <= 20) ADD_FAILURE() << "line: " << line;
    }
  }
  EXPECT_GT(lines, 19000);
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == '\r' || part1.contains(c)) continue;
    std::string s;
    append_utf8(s, c);
    if (norm(s, 1) != s && ++failures <= 40) ADD_FAILURE() << "U+" << std::hex << static_cast<int>(c);
  }
  EXPECT_EQ(failures, 0);
}

TEST(Norm, UnifiesWidthLineEndsAndDropsNul) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii\n", "plain ascii\n"},
      {"ＡＢＣ１２３", "ABC123"},
      {"ｶﾀｶﾅ", "カタカナ"},
      {"ｶﾞ", "ガ"},
      {"①㈱", "1(株)"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"\r\r\n", "\n\n"},
      {std::string("a\0b\0", 4), "ab"},
      {std::string("日\0本\r\n", 9), "日本\n"},
      {"\xFF" "abc", "\xEF\xBF\xBD" "abc"},  // ill-formed input never leaves ill-formed text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(norm(c.in), c.out);
  }
}

// Each pair that code page 932 and the JIS mappings give differently meets in one form, whichever
// of the two (or a full-width form) was typed or read; nothing else changes.
TEST(Norm, FoldsTheLookAlikesOfCodePage932AndJis) {
  const std::vector<std::vector<std::string>> same = {
      {"議題〜確認", "議題～確認", "議題~確認"},  // U+301C, U+FF5E, U+007E
      {"1−2", "1－2", "1-2"},                     // U+2212, U+FF0D, U+002D
      {"a‖b", "a∥b"},                             // U+2016, U+2225
      {"a—b", "a―b"},                             // U+2014, U+2015
      {"¢£¬¦", "￠￡￢￤"},
  };
  for (const auto& forms : same) {
    SCOPED_TRACE(forms[0]);
    for (const std::string& f : forms) EXPECT_EQ(norm(f), norm(forms.back()));
    EXPECT_EQ(count_chars(norm(forms[0])), count_chars(forms[0])) << "one character for one";
    // The first rules leave them apart, as indexes written by them hold them (NFKC alone joins the
    // full-width signs).
    if (&forms != &same.back()) {
      EXPECT_NE(norm(forms[0], 1), norm(forms[1], 1));
    }
  }
  for (std::string_view kept : {"〜x", "ー−", "〰‐‑–"}) {
    std::string s(kept);
    EXPECT_EQ(fold_lookalikes(s), kept == "〜x" || kept == "ー−");
  }
  EXPECT_EQ(norm("ー〜ー−ー"), "ー~ー-ー");
  EXPECT_EQ(norm("\xE3\x80"), "\xEF\xBF\xBD");  // a cut character is no look-alike
}

TEST(MatchForm, ALineBreakIsABlankOrNothingInsideJapaneseText) {
  const struct {
    std::string_view text, form;
  } cases[] = {
      {"the file\nsystem", "the file system"},
      {"file \n\t system", "file system"},
      {"ビルドに\n必須", "ビルドに必須"},
      {"ビルドに \n\n 必須。\n「引用」", "ビルドに必須。「引用」"},
      {"Linux\nの本", "Linux の本"},
      {"本\nLinux", "本 Linux"},
      {"한국\n어", "한국 어"},  // Korean is written with blanks
      {"\n頭と尻\n", " 頭と尻 "},
      {"two  blanks\tand tab", "two  blanks\tand tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Anchors anchors;
    std::string form;
    EXPECT_EQ(match_form(c.text, form, &anchors), c.text.find('\n') != std::string_view::npos);
    EXPECT_EQ(form, c.form);
    // Each character of the form lines up with the same character of the text.
    for (std::size_t i = 0; i < form.size(); ++i) {
      if (form[i] != ' ') {
        EXPECT_EQ(c.text[text_offset(anchors, i)], form[i]) << i;
      }
    }
  }
}

TEST(MatchForm, ATermWithoutBlanksOrJapaneseCountsTheSameInTheTextAsInItsForm) {
  struct Case {
    std::string_view term;
    bool matters;
  };
  const Case cases[] = {{"kernel", false}, {"file system", true}, {"a\tb", true}, {"ビルド", true},
                        {"に必", true}, {"ｶﾅ", true}, {"x86_64-linux", false}, {"café", false}};
  const std::string_view texts[] = {"the kernel\nkernel module", "file\nsystem", "ビルドに\n必須", "a\n\tb",
                                    "x86_64-\nlinux x86_64-linux", "café\n café", "ｶﾅ\nｶﾅ"};
  const auto count = [](std::string_view s, std::string_view t) {
    std::size_t n = 0;
    for (std::size_t at = s.find(t); at != std::string_view::npos; at = s.find(t, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(form_matters(c.term), c.matters);
    if (c.matters) continue;
    for (std::string_view text : texts) {
      SCOPED_TRACE(text);
      EXPECT_EQ(count(text, c.term), count(match_form(text), c.term));
    }
  }
}

}  // namespace
}  // namespace quarvel::extract

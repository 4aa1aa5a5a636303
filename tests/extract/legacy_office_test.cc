// Our readers of the old Office formats, on real files written by LibreOffice, compared with the
// text LibreOffice itself reads from them (the office-suite path of the legacy pass), on damaged
// copies of them, and on what they must refuse.
#include "extract/legacy_office.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/legacy.h"
#include "extract/norm.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

const std::filesystem::path FIXTURES =
    std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/legacy";

std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "Kind: text" of the failure of reading `path`, or "<read>".
std::string refusal_of(const std::filesystem::path& path) {
  try {
    read_legacy_office(path, 100000);
    return "<read>";
  } catch (const Failure& f) {
    return f.with_kind();
  }
}

// The trimmed lines of a text that hold something.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!trim(line).empty()) lines.emplace_back(trim(line));
  }
  return lines;
}

using LegacyOffice = testutil::TempHome;

TEST_F(LegacyOffice, EveryKindGivesTheLayoutOfTheOfficePath) {
  struct Case {
    std::string file, text;
  };
  const std::vector<Case> cases = {
      {"report.doc",
       "古い形式の報告書です。\nLegacy report for the board.\n表の項目\ncell two\n最後の段落。\n"},
      {"report.rtf",
       "古い形式の報告書です。\nLegacy report for the board.\n表の項目\ncell two\n最後の段落。\n"},
      // Sheet headings, rows of non-empty values joined by tabs, a row of blanks left out, a
      // single-cell sheet and an empty sheet.
      {"sheets.xls",
       "[シート] 売上\n支店\t金額\t率\n東京\t1200\t0.25\n大阪\t未定\n[シート] One\nonly "
       "cell\n[シート] 空のシート"},
      // Slides in order, a slide without text, notes not read.
      {"slides.ppt",
       "[スライド 1]\n第一四半期の報告\n[スライド 2]\n[スライド 3]\nQuarterly results\n売上は増加"},
      // Placeholders' text from the slide list, where their shapes refer to it.
      {"titles.ppt",
       "[スライド 1]\n年度計画の説明\n売上の目標\nHiring plan\n[スライド 2]\n[スライド "
       "3]\n自由な位置の文字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    clear_cut();
    EXPECT_EQ(read_legacy_office(fixture(c.file), 100000), c.text);
    EXPECT_FALSE(cut_hit());
  }
}

TEST_F(LegacyOffice, WordKeepsFieldResultsNotesHeadersAndTextBoxesAndDropsFieldCodes) {
  for (const char* file : {"notes.doc", "notes.rtf"}) {
    SCOPED_TRACE(file);
    const std::vector<std::string> lines = lines_of(read_legacy_office(fixture(file), 100000));
    const std::set<std::string> have(lines.begin(), lines.end());
    for (const char* line :
         {"社内規程の改定について説明します。ﾃｽﾄ用の半角カナ。", "このページは 1 ページ目です。",
          "テキストボックスの中", "ヘッダーの文字", "最後の段落です。"}) {
      EXPECT_TRUE(have.count(line)) << line;
    }
    const std::string all = join(lines, "\n");
    EXPECT_NE(all.find("詳しくは規程のページを見てください"), std::string::npos) << all;
    EXPECT_NE(all.find("脚注の本文です。"), std::string::npos) << all;
    for (const char* code : {"HYPERLINK", "PAGE", "example.com"}) {
      EXPECT_EQ(all.find(code), std::string::npos) << code;
    }
  }
}

TEST_F(LegacyOffice, SharedStringsOverContinueRecordsAndCachedResultsInRowOrder) {
  const std::vector<std::string> lines =
      lines_of(read_legacy_office(fixture("shared.xls"), 1000000));
  // 700 rows of distinct strings fill the shared string table far past one record.
  ASSERT_EQ(lines.size(), 1u + 700 + 1 + 1 + 1 + 1);
  EXPECT_EQ(lines[0], "[シート] 一覧");
  EXPECT_EQ(lines[1], "項目1番の説明文です\t3\tItem number 1");
  EXPECT_EQ(lines[350], "項目350番の説明文です\t1050\tItem number 350");
  EXPECT_EQ(lines[700], "項目700番の説明文です\t2100\tItem number 700");
  EXPECT_EQ(lines[701], "[シート] 計算");
  // Cached results of formulas: a number and a truth value. LibreOffice's own .xls export caches
  // no text result (it computes formulas again on loading), so the text formula shows 0 here.
  EXPECT_EQ(lines[702], "0\t4.5\tTRUE");
  EXPECT_EQ(lines[703], "[シート] Notes");
  EXPECT_EQ(lines[704], "second column only");
}

// The reference nobody here wrote: LibreOffice's reading of the same files through the office
// path. Every line it gives is in ours, except the differences listed with their reasons; ours
// holds more only where the office path leaves text out.
TEST_F(LegacyOffice, SameTextAsTheOfficeSuiteReadsFromTheSameFiles) {
  if (platform::is_windows()) GTEST_SKIP() << "the reference, LibreOffice, runs on Linux only";
  struct Case {
    std::string kind, file;
    std::map<std::string, std::string> differs;  // the office's line -> ours
    std::set<std::string> more;                  // lines only ours has
  };
  const std::vector<Case> cases = {
      {"word", "report.doc", {}, {}},
      {"word", "report.rtf", {}, {}},
      {"excel", "sheets.xls", {}, {}},
      {"ppt", "slides.ppt", {}, {}},
      {"ppt", "titles.ppt", {}, {}},
      // The footnote's number in the text is a mark, not text; the footnote, the header and the
      // text box are text that the office's text export leaves out.
      {"word",
       "notes.doc",
       {{"詳しくは規程のページを見てください1。", "詳しくは規程のページを見てください。"}},
       {"脚注の本文です。", "ヘッダーの文字", "テキストボックスの中"}},
      {"word",
       "notes.rtf",
       {{"詳しくは規程のページを見てください1。",
         "詳しくは規程のページを見てください\t脚注の本文です。。"}},
       {"ヘッダーの文字", "テキストボックスの中"}},
      // See SharedStringsOverContinueRecordsAndCachedResultsInRowOrder; truth values are written
      // as Excel shows them.
      {"excel", "shared.xls", {{"結合した文字\t4.5\t1", "0\t4.5\tTRUE"}}, {}},
  };
  LegacyReader office;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> theirs =
        lines_of(norm(office.read(c.kind, fixture(c.file), 120, 1000000)));
    const std::vector<std::string> ours =
        lines_of(norm(read_legacy_office(fixture(c.file), 1000000)));
    std::vector<std::string> expected;
    for (const std::string& line : theirs) {
      const auto it = c.differs.find(line);
      expected.push_back(it == c.differs.end() ? line : it->second);
    }
    std::vector<std::string> kept;
    for (const std::string& line : ours) {
      if (!c.more.count(line)) kept.push_back(line);
    }
    EXPECT_EQ(kept, expected);
  }
}

TEST_F(LegacyOffice, RtfTextInItsCodePagesUnicodeAndFallbacks) {
  struct Case {
    std::string rtf, text;
  };
  const std::vector<Case> cases = {
      // Code page 932 from the document, and from a font's character set.
      {R"({\rtf1\ansi\ansicpg932\deff0{\fonttbl{\f0\fnil\fcharset128 MS Mincho;}}\f0 \'93\'fa\'96\'7b\'8c\'ea\par})",
       "日本語\n"},
      {R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0 Arial;}{\f1\fcharset128 MS Gothic;}}\f0 caf\'e9 {\f1 \'83\'65\'83\'58\'83\'67}\par})",
       "café テスト\n"},
      // Another code page, through the system's converters.
      {R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2\par})", "Привет\n"},
      // A trail byte written as a plain character.
      {R"({\rtf1\ansi\ansicpg932 \'83e\'83X\'83g\par})", "テスト\n"},
      // \uN with its fallback skipped (one by default, \ucN otherwise, a \'hh counts as one), a
      // negative N, a surrogate pair.
      {R"({\rtf1\ansi \u26085?{\uc2\u26412\'96\'7b}{\uc0\u35486}\par \u-10179?\u-8704?\par})",
       "日本語\n😀\n"},
      // Destinations without body text: document information, generator, field instructions
      // (their result stays), pictures.
      {R"({\rtf1{\info{\title secret}}{\*\generator Writer;}{\field{\*\fldinst HYPERLINK "u"}{\fldrslt link}} body{\pict 0a0b}\par})",
       "link body\n"},
      // Table cells each on a line, the row's end adding nothing; escaped characters.
      {R"({\rtf1 a\cell b\cell\row c \{x\}\\ \tab d\par})", "a\nb\nc {x}\\ \td\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtf);
    const std::filesystem::path path = home() / "case.rtf";
    write_bytes(path, c.rtf);
    EXPECT_EQ(read_legacy_office(path, 1000), c.text);
  }
}

TEST_F(LegacyOffice, ProtectedOldAndForeignFilesAreRefusedWithTheirReason) {
  std::string word95 = bytes_of(fixture("report.doc"));
  // The FIB's signature, then nFib 0x0068 as Word 95 wrote it.
  const std::size_t fib = word95.find(std::string("\xEC\xA5", 2));
  ASSERT_NE(fib, std::string::npos);
  word95[fib + 2] = 0x68;
  word95[fib + 3] = 0x00;
  write_bytes(home() / "word95.doc", word95);
  std::string biff5 = bytes_of(fixture("sheets.xls"));
  // The workbook's BOF record, with the version of Excel 5.0/95.
  const std::size_t bof = biff5.find(std::string("\x09\x08\x10\x00\x00\x06\x05\x00", 8));
  ASSERT_NE(bof, std::string::npos);
  biff5[bof + 5] = 0x05;
  write_bytes(home() / "biff5.xls", biff5);
  write_bytes(home() / "empty.doc", "");
  const std::string foreign =
      "FormatError: 古い Office の形式（Word・Excel・PowerPoint 97-2003、RTF）ではありません";
  struct Case {
    std::filesystem::path path;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {fixture("locked.doc"),
       "PasswordError: Word 97-2003 の文書 がパスワードで保護されているため読めません"},
      {fixture("locked.xls"),
       "PasswordError: Excel 97-2003 のブック がパスワードで保護されているため読めません"},
      {home() / "word95.doc",
       "FormatError: Word 6.0/95 以前の形式の文書は、この読み取りでは読めません"},
      {home() / "biff5.xls",
       "FormatError: Excel 5.0/95 以前の形式のブックは、この読み取りでは読めません"},
      {fixture("truncated.xls"),
       "FormatError: 古い Office の形式として開けません（壊れているか、形式が違います）"},
      {fixture("plain_text.doc"), foreign},
      {fixture("jis.doc"), foreign},
      {home() / "empty.doc", foreign},
      {home() / "missing.doc", "FileError: ファイルを開けません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal_of(c.path), c.refusal);
  }
}

TEST_F(LegacyOffice, TheBudgetCutsEveryKindAndMarksIt) {
  for (const char* file : {"report.doc", "report.rtf", "shared.xls", "slides.ppt"}) {
    SCOPED_TRACE(file);
    clear_cut();
    const std::string text = read_legacy_office(fixture(file), 12);
    EXPECT_TRUE(cut_hit());
    EXPECT_EQ(count_chars(text), 12u) << text;
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

// Damaged copies of every compound fixture, cut short or with bytes overwritten: each is read or
// refused with a Failure, never anything worse (the sanitizers watch memory).
TEST_F(LegacyOffice, DamagedCopiesAreReadOrRefused) {
  std::mt19937 random(20261217);
  int read = 0, refused = 0;
  for (const char* file :
       {"report.doc", "notes.doc", "sheets.xls", "shared.xls", "slides.ppt", "report.rtf"}) {
    const std::string whole = bytes_of(fixture(file));
    const std::filesystem::path path = home() / (std::string("damaged-") + file);
    for (int round = 0; round < 40; ++round) {
      std::string copy = whole;
      if (round < 8) {
        copy.resize(copy.size() * static_cast<std::size_t>(round + 1) / 9);
      } else {
        for (int k = 0; k < 8; ++k) {
          std::size_t at = random() % copy.size();
          // Past the container's header, where the formats' own records lie.
          if (at < 512 && copy.size() > 1024) at += 512;
          copy[at] = static_cast<char>(random());
        }
      }
      write_bytes(path, copy);
      try {
        const std::string text = read_legacy_office(path, 5000);
        EXPECT_TRUE(is_valid_utf8(text));
        EXPECT_LE(count_chars(text), 5000u);
        ++read;
      } catch (const Failure&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quarvel::extract

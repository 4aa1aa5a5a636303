/*
 * Runs the Word, Excel and PowerPoint readers on fixture files and compares the text or the
 * failure message they give. The cut flag is state that outlives a call, so tests that check it
 * call clear_cut first and ask cut_hit after the read. Refusals are turned into strings by
 * failure_of, and two tests also bound the peak memory of the process while a hostile file is
 * refused.
 */
#include "extract/office.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "common/failure.h"
#include "extract/opendocument.h"
#include "platform/processes.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KELMORA_SOURCE_DIR) / "tests" / "data" / "office" / platform::os_path(name);
}

// Only a Failure is turned into its message; any other exception passes through and fails the
// test. The fixed text at the end makes a missing failure show up as an ordinary mismatch.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ReadDocx, ReadsBodyHeadersAndFootersOfARealDocument) {
  clear_cut();
  const std::string text = read_docx(fixture("report.docx"), 200000);
  EXPECT_NE(text.find("今年の売上は前年を上回った。\nAnnual report 2024 for the board.\n項目\t金額\n次の行\n\n最後の段落です。"),
            std::string::npos)
      << text;
  // Footers come before headers: the parts are sorted by name.
  EXPECT_LT(text.find("フッターの文字 footer text"), text.find("社外秘 Confidential header"));
  EXPECT_FALSE(cut_hit());
}

TEST(ReadDocx, PartsComeInTheirOrderAndBlankPartsAreDropped) {
  EXPECT_EQ(read_docx(fixture("header_only.docx")), "ヘッダーだけの文章");
  // footer10 precedes footer2 because part names are compared as text; notes and comments follow
  // the sorted headers and footers.
  EXPECT_EQ(read_docx(fixture("parts_order.docx")),
            "本文\nfooter10\nfooter2\nheader\nheader2\nfootnote\ncomment");
}

TEST(ReadDocx, NestedParagraphsTabsAndBreaks) {
  // The blanks around the last word belong to the expected text: a paragraph is not trimmed.
  EXPECT_EQ(read_docx(fixture("nested.docx")), "outer before inner\nouter after\na\tb\nc\nd\n spaced ");
}

TEST(ReadDocument, StopsAfterTheParagraphThatReachesTheBudget) {
  // The same fifty paragraphs of 401 bytes written as Word and as OpenDocument text.
  const struct {
    const char* file;
    std::function<std::string(const std::filesystem::path&, std::int64_t)> read;
  } cases[] = {
      {"long.docx", [](const auto& path, std::int64_t budget) { return read_docx(path, budget); }},
      {"long.odt", [](const auto& path, std::int64_t budget) { return read_odt(path, budget); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    clear_cut();
    // After 24 paragraphs the text has 24 × 401 = 9624 bytes, still under the budget, so one more
    // is read. Numbering starts at 000, which makes the 25th paragraph 024.
    const std::string text = c.read(fixture(c.file), 10000);
    EXPECT_TRUE(cut_hit());
    EXPECT_NE(text.find("024"), std::string::npos);  // paragraph 25 (25 × 401 ≥ 10000)
    EXPECT_EQ(text.find("025"), std::string::npos);
    clear_cut();
    // A budget of 0 means no limit: the last of the fifty paragraphs, 049, arrives and the flag
    // stays clear.
    EXPECT_NE(c.read(fixture(c.file), 0).find("049"), std::string::npos);
    EXPECT_FALSE(cut_hit());
  }
}

TEST(ReadXlsx, SheetsByWorkbookOrderWithTheirNames) {
  // The last sheet gives its heading even though no row follows it.
  EXPECT_EQ(read_xlsx(fixture("sheets.xlsx")),
            "[シート] 売上\n支店\t金額\n東京\t1200\n[シート] Costs\nA only\tD only\n[シート] 空のシート");
}

TEST(ReadXlsx, CellsOfEveryKind) {
  // Index 7 of five shared strings and a non-numeric index leave their cells out; rich text and
  // phonetic runs are one string; inline strings, booleans, errors and cached results stay.
  EXPECT_EQ(read_xlsx(fixture("cells.xlsx")),
            "[シート] Second\ns0\n[シート] First\ns1\trich textルビ\ninline\t1\t#N/A\t2");
}

TEST(ReadXlsx, WithoutRelationshipsSheetsComeByPartNumberUnderTheirFileNames) {
  // Here the number decides, so 2 precedes 10; sorted as text, sheet10.xml would come first.
  EXPECT_EQ(read_xlsx(fixture("no_rels.xlsx")), "[シート] sheet2.xml\n2\n[シート] sheet10.xml\n10");
}

TEST(ReadXlsx, SharedStringsAreReadOnlyToTwiceTheBudget) {
  clear_cut();
  const std::string text = read_xlsx(fixture("huge_sst.xlsx"), 10000);
  EXPECT_EQ(text, "[シート] sheet1.xml\n000000");  // string 199999 lies beyond twice the budget
  // A cell dropped because its shared string was not read does not count as a cut.
  EXPECT_FALSE(cut_hit());
  EXPECT_EQ(read_xlsx(fixture("huge_sst.xlsx"), 0), "[シート] sheet1.xml\n000000\n199999");
}

TEST(ReadPptx, SlidesByPartNumberWithTheirNotes) {
  // Headings count the slides in reading order, not by part number, so the slide with "five"
  // stands under 3.
  EXPECT_EQ(read_pptx(fixture("slides125.pptx")),
            "[スライド 1]\none\n[スライド 2]\ntwo\n[スライド 3]\nfive\nnotes of five");
  const std::string real = read_pptx(fixture("slides.pptx"));
  EXPECT_NE(real.find("[スライド 1]\n第一四半期の報告\n[スライド 2]\nQuarterly results\n売上は増加"), std::string::npos) << real;
  // Notes come after the text of their own slide and before the next heading.
  EXPECT_NE(real.find("話す内容のメモ speaker notes\n[スライド 3]\nまとめ"), std::string::npos) << real;
}

TEST(OfficeReaders, RefuseWhatIsNotAPackage) {
  struct Case {
    std::string file, message;
  };
  const std::string not_office(NOT_OFFICE);
  // Both DOCTYPE files get the same message, which names the part, whether or not an external
  // entity is involved.
  const std::vector<Case> cases = {
      {"not_zip.docx", not_office},
      {"ole_container.docx", not_office},  // how a password-protected Office file looks
      {"truncated.docx", not_office},
      {"doctype.docx", "XML に DOCTYPE があるので読みません（word/document.xml）"},
      {"external_entity.docx", "XML に DOCTYPE があるので読みません（word/document.xml）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(failure_of([&] { read_docx(fixture(c.file), 200000); }), c.message);
  }
  // Only the beginning is compared, up to the part and line; the detail after it is left open.
  EXPECT_TRUE(failure_of([&] { read_docx(fixture("bad_xml.docx")); }).starts_with("XML が壊れています（word/document.xml の 1 行目）: "));
  EXPECT_TRUE(failure_of([&] { read_docx(fixture("crc.docx")); }).starts_with("Office の部品を"))
      << failure_of([&] { read_docx(fixture("crc.docx")); });
  EXPECT_TRUE(failure_of([&] { read_xlsx(fixture("missing.xlsx")); }).starts_with("ファイルを開けません: "));
}

TEST(OfficeReaders, AnArchiveBombStopsWithinBoundedMemory) {
  const std::string message = failure_of([&] { read_docx(fixture("bomb.docx"), 200000); });
  EXPECT_TRUE(message.starts_with("Office の中身が大きすぎます")) << message;
  // The limit is 400 MiB, and the peak includes whatever ran earlier in the same process.
  EXPECT_LT(platform::peak_memory_kib(), 400 * 1024) << "peak memory in KiB";
}

TEST(OfficeReaders, ElementsNestedMillionsDeepAreRefusedWithinBoundedMemory) {
  // Taken before the read, because a peak never falls and earlier tests may have raised it. With
  // 60 MiB before, the bound below is max(60, 100) + 100 = 200 MiB; with 350 MiB it is 450 MiB.
  const std::int64_t before = platform::peak_memory_kib();
  EXPECT_EQ(failure_of([&] { read_docx(fixture("deep.docx"), 200000); }),
            "XML の入れ子が深すぎるので読みません（word/document.xml で 1000 段を超えています）");
  // Without the cap this file takes over a gigabyte.
  EXPECT_LT(platform::peak_memory_kib(), std::max<std::int64_t>(before, 100 * 1024) + 100 * 1024)
      << "peak memory in KiB";
}

TEST(NumKey, IsTheNumberBeforeTheExtension) {
  // The digits must stand directly before the last extension: "slide3.xml.rels" has "xml" there,
  // and like a name without digits it gives 0.
  EXPECT_EQ(num_key("ppt/slides/slide12.xml"), 12);
  EXPECT_EQ(num_key("word/header.xml"), 0);
  EXPECT_EQ(num_key("slide3.xml.rels"), 0);
  EXPECT_EQ(slide_heading(3), "[スライド 3]");
}

}  // namespace
}  // namespace quarvel::extract

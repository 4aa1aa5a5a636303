#include "extract/opendocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/zip_package.h"

namespace quarvel::extract {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KELMORA_SOURCE_DIR) / "tests" / "data" / "office" / name;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ReadOdt, ReadsBodyThenHeadersAndFootersOfARealDocument) {
  clear_cut();
  EXPECT_EQ(read_odt(fixture("report.odt"), 200000),
            "今年の売上は前年を上回った。\nAnnual report 2024 for the board.\n項目\t金額\n次の行\n\n最後の段落です。\n"
            "社外秘 Confidential header\nフッターの文字 footer text");
  EXPECT_FALSE(cut_hit());
}

TEST(ReadOdt, MixedContentComesInDocumentOrder) {
  // Spaces, tabs and breaks written as elements between runs, nested spans, and the white space
  // between elements collapsed; notes, comments and text boxes follow the paragraph that holds
  // them, without their numbers, authors and dates; deleted text of tracked changes is left out.
  EXPECT_EQ(read_odt(fixture("mixed.odt")),
            "見出し Heading\n"
            "Hello   world\ttab bold both end\nnext line\n"
            "日本語の文章\n"
            "Body text continues.\n脚注の文 footnote text\n"
            "Commented word.\nコメントの文 comment text\n"
            "Kept text.\n"
            "Frame: after.\n箱の中 inside the box\n"
            "\n"
            "Last.");
}

TEST(ReadOds, SheetsInTheirOrderWithTheirNamesLikeAWorkbook) {
  EXPECT_EQ(read_ods(fixture("sheets.ods")),
            "[シート] 売上\n支店\t金額\n東京\t1200\n[シート] Costs\nA only\tD only\n[シート] 空のシート");
}

TEST(ReadOds, RepeatedCellsAndRowsComeOnceForEachAndParagraphsOfACellStayTogether) {
  EXPECT_EQ(read_ods(fixture("repeats.ods")), "[シート] 繰り返し\n同じ\t同じ\t同じ\tend\nx\t2\nx\t2\n一行目\n二行目");
}

TEST(ReadOds, RepeatCountsAndSpacesBeyondAnyRealFileStayBounded) {
  // Two billion rows of a cell repeated beyond any number, each holding two billion spaces.
  const std::string text = read_ods(fixture("huge_repeats.ods"));
  const std::string cell = "x" + std::string(1000, ' ') + "y";
  std::vector<std::string> row(ODF_REPEAT_LIMIT, cell);
  std::vector<std::string> lines = {"[シート] t"};
  lines.insert(lines.end(), ODF_REPEAT_LIMIT, join(row, "\t"));
  EXPECT_EQ(text, join(lines, "\n"));
  // Within a budget, a row holds no more than four bytes a character of it, and the row that
  // reaches the budget is the last.
  clear_cut();
  const std::string budgeted = read_ods(fixture("huge_repeats.ods"), 10000);
  EXPECT_LT(budgeted.size(), 10000u * 4 + 2 * cell.size());
  EXPECT_EQ(std::count(budgeted.begin(), budgeted.end(), '\n'), 1);
  EXPECT_TRUE(cut_hit());
}

TEST(ReadOdp, SlidesInTheirOrderWithTheirNotes) {
  EXPECT_EQ(read_odp(fixture("slides.odp")),
            "[スライド 1]\n第一四半期の報告\n[スライド 2]\nQuarterly results\n売上は増加\n話す内容のメモ speaker notes\n"
            "[スライド 3]\nまとめ");
}

TEST(ReadOdp, DrawingsArePagesLikeSlidesWithoutTheTitlesOfShapes) {
  EXPECT_EQ(read_odp(fixture("drawing.odg")), "[スライド 1]\n図の説明 drawing label\n[スライド 2]\n二枚目 second page");
}

TEST(OpenDocumentReaders, RefuseWhatCannotBeRead) {
  struct Case {
    std::string file;
    std::function<std::string(const std::filesystem::path&)> read;
    std::string message;
  };
  auto odt = [](const std::filesystem::path& p) { return read_odt(p, 200000); };
  auto ods = [](const std::filesystem::path& p) { return read_ods(p, 200000); };
  auto odp = [](const std::filesystem::path& p) { return read_odp(p, 200000); };
  const std::vector<Case> cases = {
      {"locked.odt", odt, std::string(ODF_ENCRYPTED)},  // saved with a password by LibreOffice
      {"not_zip.docx", odt, std::string(NOT_OFFICE)},
      {"not_zip.docx", ods, std::string(NOT_OFFICE)},
      {"ole_container.docx", odp, std::string(NOT_OFFICE)},
      {"bad_xml.odt", odt, "XML が壊れています（content.xml の 1 行目）: mismatched tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(failure_of([&] { c.read(fixture(c.file)); }), c.message);
  }
  // A package of another kind has no content part: nothing to read, and no failure.
  EXPECT_EQ(read_ods(fixture("report.docx")), "");
  EXPECT_EQ(read_odt(fixture("report.docx")), "");
}

}  // namespace
}  // namespace quarvel::extract

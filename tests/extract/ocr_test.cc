/*
 * Checks the text clean-up and the page drawing that serve character recognition, the first by
 * comparing whole strings, the second by the size, resolution and grey range of the picture.
 */
#include "extract/ocr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/failure.h"
#include "extract/pdf.h"

namespace quarvel::extract {
namespace {

TEST(OcrText, BlanksBetweenJapaneseCharactersGoOthersStay) {
  struct Case {
    std::string in, out;
  };
  // A blank next to a Latin word, a digit or the ASCII colon stays, a run of blanks shrinks to
  // one, and several empty lines shrink to one.
  const Case cases[] = {
      {"複 合 機 の 導入 に つい て", "複合機の導入について"},
      {"保守 契約 は 三 年 間 で す 。", "保守契約は三年間です。"},
      {"Quarterly  maintenance report", "Quarterly maintenance report"},
      {"Windows 10 の 設定 と Excel", "Windows 10 の設定と Excel"},
      {"一枚目 の 見出し : 会議 室", "一枚目の見出し : 会議室"},
      {"  先頭の行  \n\n\n\n  次の行\n\n", "先頭の行\n\n次の行"},
      {"\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tidy_ocr_text(c.in), c.out);
  }
}

// A 10 x 7 cm page of tests/data/ocr, drawn for the engine.
TEST(PdfPicture, PageIsDrawnAtTheResolutionAskedOrSmallerWhenTooLarge) {
  const std::unique_ptr<PdfDocument> doc =
      open_pdf(std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/ocr/scan_ja_en.pdf");
  // 10 cm at 300 dpi is 100 / 25.4 × 300 ≈ 1181 pixels, and 7 cm is 827.
  const GreyImage full = doc->render_grey(0, 300, OCR_MAX_PIXELS);
  EXPECT_EQ(full.dpi, 300);
  EXPECT_NEAR(full.width, 1181, 2);
  EXPECT_NEAR(full.height, 827, 2);
  ASSERT_EQ(full.pixels.size(), static_cast<std::size_t>(full.width) * full.height);
  // Text is dark on white: both are there.
  EXPECT_EQ(*std::max_element(full.pixels.begin(), full.pixels.end()), 255);
  EXPECT_LT(*std::min_element(full.pixels.begin(), full.pixels.end()), 64);

  // The full page has about 977000 pixels, so the scale is √(250000 / 977000) ≈ 0.506 and the
  // resolution 300 × 0.506 ≈ 152.
  const GreyImage small = doc->render_grey(0, 300, 250000);
  EXPECT_LE(static_cast<std::int64_t>(small.width) * small.height, 250000 + small.width + small.height);
  EXPECT_NEAR(small.dpi, 152, 2);
  EXPECT_THROW(doc->render_grey(5, 300, OCR_MAX_PIXELS), Failure);
}

}  // namespace
}  // namespace quarvel::extract

#include "extract/pdf.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "extract/budget.h"
#include "testutil/pdf_maker.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KELMORA_SOURCE_DIR) / "tests" / "data" / "office" / name;
}

using Pdf = testutil::TempHome;

std::vector<std::string> numbered_pages(int n, std::size_t chars = 20) {
  std::vector<std::string> pages;
  for (int i = 1; i <= n; ++i) {
    std::string p = "page " + std::to_string(i) + " ";
    p += std::string(chars > p.size() ? chars - p.size() : 0, 'x');
    pages.push_back(p);
  }
  return pages;
}

Failure failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e;
  }
  return Failure("None", "<no failure>");
}

TEST_F(Pdf, ReadsARealDocumentWithPageMarkers) {
  const std::string text = read_pdf(fixture("multipage.pdf"), 500, 0);
  EXPECT_TRUE(text.starts_with("[p.1]\n1 行目: ")) << text.substr(0, 200);
  EXPECT_NE(text.find("\n[p.2]\n"), std::string::npos);
  // Runs in another font come as lines of their own; the characters are all there.
  std::string compact;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  }
  EXPECT_NE(compact.find("1行目:検索のための文章line1ofthemultipagedocument."), std::string::npos);
  EXPECT_NE(compact.find("120行目:検索のための文章line120"), std::string::npos);
}

TEST_F(Pdf, StopsAtThePageLimitAndSaysSo) {
  testutil::write_pdf(home() / "600.pdf", numbered_pages(600));
  clear_cut();
  const std::string text = read_pdf(home() / "600.pdf", 500, 0);
  EXPECT_NE(text.find("[p.500]\npage 500"), std::string::npos);
  EXPECT_EQ(text.find("[p.501]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n（501 ページ目以降は読んでいません。ini の pdf_max_pages）")) << text.substr(text.size() - 200);
  EXPECT_FALSE(cut_hit());
  EXPECT_EQ(read_pdf(home() / "600.pdf", 0, 0), "（1 ページ目以降は読んでいません。ini の pdf_max_pages）");
}

TEST_F(Pdf, StopsAtTheBudgetAndMarksTheCutOnlyWhenPagesRemain) {
  testutil::write_pdf(home() / "5.pdf", numbered_pages(5, 3000));
  testutil::write_pdf(home() / "4.pdf", numbered_pages(4, 3000));
  clear_cut();
  std::string text = read_pdf(home() / "5.pdf", 500, 10000);
  EXPECT_NE(text.find("[p.4]"), std::string::npos);
  EXPECT_EQ(text.find("[p.5]"), std::string::npos);
  EXPECT_TRUE(cut_hit());
  clear_cut();
  text = read_pdf(home() / "4.pdf", 500, 10000);
  EXPECT_NE(text.find("[p.4]"), std::string::npos);
  EXPECT_FALSE(cut_hit());
}

TEST_F(Pdf, TooLittleTextIsTheNoTextFailure) {
  testutil::write_pdf(home() / "seven.pdf", {"abc", "defg"});
  testutil::write_pdf(home() / "eight.pdf", {"abcd", "efgh"});
  testutil::write_pdf(home() / "none.pdf", {});
  for (const auto& path : {fixture("scan.pdf"), home() / "seven.pdf", home() / "none.pdf"}) {
    SCOPED_TRACE(path.string());
    Failure f = failure_of([&] { read_pdf(path, 500, 0); });
    EXPECT_EQ(f.kind(), NO_TEXT_KIND);
    EXPECT_EQ(std::string(f.what()), "文字を持たない PDF（スキャンした画像など）");
  }
  const std::string eight = read_pdf(home() / "eight.pdf", 500, 0);
  EXPECT_TRUE(eight.starts_with("[p.1]\nabcd\n")) << eight;
  EXPECT_NE(eight.find("\n[p.2]\nefgh"), std::string::npos) << eight;
}

TEST_F(Pdf, LockedAndForeignFilesCannotBeOpened) {
  write("text.pdf", "not a pdf at all");
  for (const auto& path : {fixture("locked.pdf"), home() / "text.pdf"}) {
    SCOPED_TRACE(path.string());
    Failure f = failure_of([&] { read_pdf(path, 500, 0); });
    EXPECT_TRUE(std::string(f.what()).starts_with("PDF を開けません（パスワード付き・壊れている可能性）: ")) << f.what();
  }
}

TEST_F(Pdf, TruncatedFilesGiveWhatTheRepairFindsOrAClearFailure) {
  // The engine repairs what it can of a damaged file: the pages it recovers are read, and a file
  // with nothing left is refused with one of the reader's own messages.
  const std::string whole = testutil::read_file(fixture("multipage.pdf"));
  for (std::size_t cut : {whole.size() / 2, whole.size() - 100, std::size_t{300}}) {
    SCOPED_TRACE(cut);
    write("cut.pdf", whole.substr(0, cut));
    try {
      const std::string text = read_pdf(home() / "cut.pdf", 500, 0);
      EXPECT_TRUE(text.starts_with("[p.1]\n")) << text.substr(0, 100);
    } catch (const Failure& f) {
      const std::string message = f.what();
      EXPECT_TRUE(message == NO_TEXT_PDF || message.starts_with("PDF を開けません")) << message;
    }
  }
}

}  // namespace
}  // namespace quarvel::extract

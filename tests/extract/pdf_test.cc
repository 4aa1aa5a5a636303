#include "extract/pdf.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "extract/budget.h"
#include "platform/paths.h"
#include "testutil/pdf_maker.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KELMORA_SOURCE_DIR) / "tests" / "data" / "office" / platform::os_path(name);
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

TEST_F(Pdf, JapaneseLinesKeepWordsWholeAcrossChangesOfFont) {
  // LibreOffice sets digits and Latin letters in the western font and kanji in the Japanese one,
  // with about 0.2 em between them; pdftotext (and MuPDF's own text) put a blank at every change.
  const std::string text = read_pdf(fixture("mixed_fonts.pdf"), 500, 0);
  const std::string theirs = testutil::read_file(fixture("mixed_fonts.pdf.pdftotext.txt"));
  for (const std::string line : {
           "2023年度の売上は45億円で、前年度比12.5%増となりました。",
           "製品コードAB-1234の出荷数は３，５００台（全角）と3,500台（半角）。",
           "第3四半期の営業利益は1,200百万円。",  // runs in a bold sans-serif font
           "令和5年4月1日付でISO9001認証を取得しました。",  // a run in a larger Japanese font
           // Blanks that are characters of the page stay; English word breaks stay as they were.
           "English words stay apart: the quick brown fox jumps over the lazy dog.",
           "東京本社（TEL 03-1234-5678）とWebサイトhttps://example.jp/を更新。",
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_NE(theirs.find("2023 年度の売上は 45 億円で"), std::string::npos) << theirs;
}

TEST_F(Pdf, BlanksFollowTheGapsOfThePage) {
  // Helvetica 10: "ab" then "cd" 1.2 pt further (0.12 em: no blank), "ef" 2 pt further (0.2 em:
  // a blank, as between western words); kanji would need 0.4 em, tested with the real file above.
  // Each piece is a text object of its own and drawn out of order, as office programs do.
  testutil::write_pdf_contents(home() / "gaps.pdf", {
      "BT /F1 10 Tf 100 700 Td (ef) Tj ET "
      "BT /F1 10 Tf 10 700 Td (ab) Tj ET "
      "BT /F1 10 Tf 21.32 700 Td (cd) Tj ET "    // "ab" ends at 10 + 11.12
      "BT /F1 10 Tf 100 680 Td (second line) Tj ET"});
  const std::string text = read_pdf(home() / "gaps.pdf", 500, 0);
  EXPECT_EQ(text, "[p.1]\nabcd ef\n\nsecond line\n\n") << text;
}

TEST_F(Pdf, APageThatDrawsTextAMillionTimesStopsAtItsCeiling) {
  // A million draws of one word, each a text object of its own, in rows down the page.
  std::string content;
  content.reserve(1'000'000 * 40);
  for (int i = 0; i < 1'000'000; ++i) {
    content += "BT /F1 9 Tf " + std::to_string(10 + (i % 20) * 28) + " " + std::to_string(780 - (i / 20) % 70 * 11) +
               " Td (word) Tj ET\n";
  }
  testutil::write_pdf_contents(home() / "draws.pdf", {content, "BT /F1 9 Tf 10 700 Td (never read) Tj ET"});
  clear_cut();
  const std::string text = read_pdf(home() / "draws.pdf", 500, 10000);
  EXPECT_TRUE(cut_hit());
  EXPECT_TRUE(text.starts_with("[p.1]\nword word word")) << text.substr(0, 100);
  // At most twice the budget comes from the page (20000 letters: 5000 words and their blanks).
  EXPECT_LE(text.size(), 2 * 20000u + 100);
  EXPECT_GE(text.size(), 10000u);
  EXPECT_EQ(text.find("never read"), std::string::npos);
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

TEST(PdfPages, APageWithoutTextIsOneWhoseMarkerIsFollowedByBlanksOnly) {
  struct Case {
    std::string text;
    bool without;
  };
  for (const Case& c : std::vector<Case>{
           {"[p.1]\n本文\n[p.2]\nつづき", false},
           {"[p.1]\n本文\n[p.2]\n \t\n[p.3]\nつづき", true},
           {"[p.1]\n本文\n[p.2]", true},
           {"[p.1]\n\n[p.2]\n本文", true},
           {"[p.1]\n本文\n（3 ページ目以降は読んでいません。ini の pdf_max_pages）", false},
           {"本文だけ", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_page_without_text(c.text), c.without);
  }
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

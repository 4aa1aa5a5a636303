// The readers' text compared with what independent extractors make of the same real files:
// LibreOffice's own text and CSV export for the Office files, poppler's pdftotext for PDF (the
// same characters; where they stand on a line, blanks differ by design: see pdf_test.cc).
// Differences are by design: our headings, headers and footers (which LibreOffice's text export
// leaves out), notes (not in a slide PDF), empty cells (no gaps here), and white space layout.
#include <gtest/gtest.h>

#include <sstream>

#include "common/unicode.h"
#include "extract/office.h"
#include "extract/opendocument.h"
#include "extract/pdf.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KELMORA_SOURCE_DIR) / "tests" / "data" / "office" / platform::os_path(name);
}

std::vector<std::string> lines_of(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) lines.emplace_back(trim(line));
  }
  return lines;
}

// All white space folded away, for comparing layout-free text.
std::string squeeze(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

TEST(ReferenceExtractors, WordTextMatchesLibreOfficesTextExport) {
  struct Case {
    std::string file;
    std::string (*read)(const std::filesystem::path&, std::int64_t);
    std::vector<std::string> page_text;  // ours after the body, in the order we read it
  };
  const Case cases[] = {
      {"report.docx", read_docx, {"フッターの文字 footer text", "社外秘 Confidential header"}},
      {"report.odt", read_odt, {"社外秘 Confidential header", "フッターの文字 footer text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> ours = lines_of(c.read(fixture(c.file), 0));
    const std::vector<std::string> theirs = lines_of(testutil::read_file(fixture(c.file + ".libreoffice.txt")));
    // Their lines are ours in the same order; ours add the header and footer text after the body.
    ASSERT_GE(ours.size(), theirs.size());
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + theirs.size()), theirs);
    EXPECT_EQ(std::vector<std::string>(ours.begin() + theirs.size(), ours.end()), c.page_text);
  }
}

TEST(ReferenceExtractors, SheetRowsMatchLibreOfficesCsvExport) {
  struct Case {
    std::string file;
    std::string (*read)(const std::filesystem::path&, std::int64_t);
  };
  for (const Case& c : {Case{"sheets.xlsx", read_xlsx}, Case{"sheets.ods", read_ods}}) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> ours = lines_of(c.read(fixture(c.file), 0));
    std::vector<std::string> expected;
    for (const std::string sheet : {"売上", "Costs", "空のシート"}) {
      expected.push_back("[シート] " + sheet);
      for (const std::string& row : lines_of(testutil::read_file(fixture(c.file + ".libreoffice." + sheet + ".csv")))) {
        // CSV keeps empty cells as empty fields; our rows join only the cells that hold something.
        std::string joined, cell;
        std::istringstream fields(row);
        while (std::getline(fields, cell, ',')) {
          if (cell.empty()) continue;
          joined += (joined.empty() ? "" : "\t") + cell;
        }
        expected.push_back(joined);
      }
    }
    EXPECT_EQ(ours, expected);
  }
}

TEST(ReferenceExtractors, SlideTextMatchesPdftotextOfTheSlides) {
  struct Case {
    std::string file;
    std::string (*read)(const std::filesystem::path&, std::int64_t);
  };
  for (const Case& c : {Case{"slides.pptx", read_pptx}, Case{"slides.odp", read_odp}}) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> ours;
    for (const std::string& line : lines_of(c.read(fixture(c.file), 0))) {
      // Headings are ours; notes are not printed on slides.
      if (line.starts_with("[スライド ") || line.find("speaker notes") != std::string::npos) continue;
      ours.push_back(line);
    }
    EXPECT_EQ(ours, lines_of(testutil::read_file(fixture(c.file + ".pdftotext.txt"))));
  }
}

TEST(ReferenceExtractors, PdfPagesMatchPdftotext) {
  for (const std::string name : {"multipage.pdf", "report.pdf", "mixed_fonts.pdf"}) {
    SCOPED_TRACE(name);
    const std::string ours = read_pdf(fixture(name), 500, 0);
    // pdftotext ends each page with a form feed; ours opens each with its marker.
    std::vector<std::string> their_pages;
    std::string theirs = testutil::read_file(fixture(name + ".pdftotext.txt"));
    for (std::size_t start = 0; start < theirs.size();) {
      std::size_t ff = theirs.find('\f', start);
      if (ff == std::string::npos) ff = theirs.size();
      their_pages.push_back(squeeze(std::string_view(theirs).substr(start, ff - start)));
      start = ff + 1;
    }
    while (!their_pages.empty() && their_pages.back().empty()) their_pages.pop_back();
    std::vector<std::string> our_pages;
    for (std::size_t at = ours.find("[p."); at != std::string::npos;) {
      const std::size_t body = ours.find('\n', at) + 1;
      const std::size_t next = ours.find("[p.", body);
      our_pages.push_back(squeeze(std::string_view(ours).substr(body, (next == std::string::npos ? ours.size() : next) - body)));
      at = next;
    }
    ASSERT_EQ(our_pages.size(), their_pages.size());
    for (std::size_t i = 0; i < our_pages.size(); ++i) {
      // The same characters; only the order of blocks on a page may differ between engines.
      std::string a = our_pages[i], b = their_pages[i];
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << "page " << i + 1 << "\nours:   " << our_pages[i] << "\ntheirs: " << their_pages[i];
    }
  }
}

}  // namespace
}  // namespace quarvel::extract

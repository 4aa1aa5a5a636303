#include "extract/pdf.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"

namespace quarvel::extract {
namespace {

// Characters that remain once page markers and white space are taken away.
std::size_t real_chars(std::string_view text) {
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    if (text.substr(i).starts_with("[p.")) {
      int32_t j = i + 3;
      while (j < n && p[j] >= '0' && p[j] <= '9') ++j;
      if (j > i + 3 && j < n && p[j] == ']') {
        i = j + 1;
        continue;
      }
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && !u_isUWhiteSpace(c)) ++count;
  }
  return count;
}

}  // namespace

std::string read_pdf(const std::filesystem::path& path, std::int64_t max_pages, std::int64_t limit) {
  std::unique_ptr<PdfDocument> doc = open_pdf(path);
  std::vector<std::string> pieces;
  const int n = doc->page_count();
  const std::int64_t m = std::min<std::int64_t>(n, std::max<std::int64_t>(max_pages, 0));
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    std::string text;
    try {
      text = doc->page_text(static_cast<int>(i));
    } catch (const std::exception&) {
      text.clear();  // a page that cannot be read contributes only its marker
    }
    pieces.push_back("[p." + std::to_string(i + 1) + "]\n" + text);
    sum += static_cast<std::int64_t>(count_chars(pieces.back()));
    if (limit > 0 && sum >= limit) {
      if (i + 1 < m) mark_cut();
      break;
    }
  }
  if (n > max_pages) {
    pieces.push_back("（" + std::to_string(max_pages + 1) + " ページ目以降は読んでいません。ini の pdf_max_pages）");
  }
  doc.reset();
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  if (real_chars(out) < 8) throw Failure(std::string(NO_TEXT_KIND), std::string(NO_TEXT_PDF));
  return out;
}

}  // namespace quarvel::extract

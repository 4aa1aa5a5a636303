#include "extract/pdf.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"

namespace quarvel::extract {
namespace {

// The most characters read of one page, whatever the budget: about 35 MB of the engine's memory.
constexpr std::int64_t PAGE_CEILING = 500000;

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

// The closing remark for pages that could not be read for lack of memory.
std::string memory_line(const std::vector<std::int64_t>& pages) {
  std::string list;
  for (std::size_t i = 0; i < pages.size() && i < 10; ++i) list += (i ? "、p." : "p.") + std::to_string(pages[i]);
  if (pages.size() > 10) list += " ほか " + std::to_string(pages.size() - 10) + " ページ";
  return "（メモリが足りず読めなかったページ: " + list + "）";
}

}  // namespace

std::string read_pdf(const std::filesystem::path& path, std::int64_t max_pages, std::int64_t limit) {
  std::unique_ptr<PdfDocument> doc = open_pdf(path);
  std::vector<std::string> pieces;
  std::vector<std::int64_t> no_memory;  // pages that could not be read for lack of memory
  const int n = doc->page_count();
  const std::int64_t m = std::min<std::int64_t>(n, std::max<std::int64_t>(max_pages, 0));
  // No page gives more than twice the budget (and never more than PAGE_CEILING): the indexer keeps
  // only the budget, and a page that draws text millions of times costs no more than that.
  const std::int64_t ceiling = limit > 0 && limit < PAGE_CEILING / 2 ? limit * 2 : PAGE_CEILING;
  std::int64_t sum = 0;
  std::size_t text_chars = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    PageText page;
    try {
      page = doc->page_text(static_cast<int>(i), ceiling);
    } catch (const Failure& e) {
      if (e.kind() == PAGE_MEMORY_KIND) no_memory.push_back(i + 1);
      page = {};  // a page that cannot be read contributes only its marker
    } catch (const std::exception&) {
      page = {};
    }
    text_chars += real_chars(page.text);
    pieces.push_back("[p." + std::to_string(i + 1) + "]\n" + page.text);
    sum += static_cast<std::int64_t>(count_chars(pieces.back()));
    if (page.cut) mark_cut();
    if (limit > 0 && sum >= limit) {
      if (i + 1 < m) mark_cut();
      break;
    }
  }
  if (!no_memory.empty()) pieces.push_back(memory_line(no_memory));
  if (n > max_pages) {
    pieces.push_back("（" + std::to_string(max_pages + 1) + " ページ目以降は読んでいません。ini の pdf_max_pages）");
  }
  doc.reset();
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  if (!no_memory.empty() && text_chars < 8) {
    // The file may well hold text: it could not be read, which is not the same as "no text".
    throw Failure(std::string(PAGE_MEMORY_KIND), memory_line(no_memory));
  }
  if (real_chars(out) < 8) throw Failure(std::string(NO_TEXT_KIND), std::string(NO_TEXT_PDF));
  return out;
}

bool has_page_without_text(std::string_view text) {
  // Each page starts with a line "[p.N]"; a page is empty when the next such line (or the end)
  // follows with only blanks between.
  bool in_page = false, page_has_text = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.starts_with("[p.") && line.ends_with("]")) {
      if (in_page && !page_has_text) return true;
      in_page = true;
      page_has_text = false;
    } else if (line.find_first_not_of(" \t\r\f\v") != std::string_view::npos) {
      page_has_text = true;
    }
  }
  return in_page && !page_has_text;
}

}  // namespace quarvel::extract

// The PDF reader: the text layer of each page up to the page limit and the character budget, with
// page markers. The PDF engine sits behind PdfDocument so that another can replace it. Pure apart
// from reading the file and the thread's cut mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "extract/ocr.h"

namespace quarvel::extract {

// The kind of the no-text failure, which the indexer stores as `empty` rather than `error`.
inline constexpr std::string_view NO_TEXT_KIND = "NoTextError";
inline constexpr std::string_view NO_TEXT_PDF = "文字を持たない PDF（スキャンした画像など）";

// The kind of a page failure for lack of memory: the reader says so rather than "no text".
inline constexpr std::string_view PAGE_MEMORY_KIND = "MemoryError";

// The text of one page, and whether reading stopped at the character ceiling before its end.
struct PageText {
  std::string text;
  bool cut = false;
};

// One open PDF document of some engine. Used by one thread.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual int page_count() = 0;
  // The text of page `index` (from 0), reading no more than `max_chars` characters of it; throws
  // on any failure of that page, with kind PAGE_MEMORY_KIND when memory ran out.
  virtual PageText page_text(int index, std::int64_t max_chars) = 0;
  // Page `index` drawn in grey at `dpi`, or at the highest lower resolution that keeps it within
  // `max_pixels` pixels (the image's `dpi` says which); throws on any failure of that page, with
  // kind PAGE_MEMORY_KIND when memory ran out.
  virtual GreyImage render_grey(int index, int dpi, std::int64_t max_pixels) = 0;
};

// Opens `path` with the engine; throws FormatError "PDF を開けません（パスワード付き・壊れている
// 可能性）: " with the engine's description when it cannot be opened (also when it needs a
// password).
std::unique_ptr<PdfDocument> open_pdf(const std::filesystem::path& path);

// The text of a PDF: "[p.N]" and each page's text, up to `max_pages` pages and about `limit`
// characters (0: no limit), and a closing line when pages were left unread. Throws the no-text
// failure (kind NO_TEXT_KIND) when the pages hold fewer than 8 characters.
std::string read_pdf(const std::filesystem::path& path, std::int64_t max_pages, std::int64_t limit);

// Whether a text made by read_pdf has a page whose marker is followed by nothing but blanks: a page
// with no text layer, often a scanned one in a document that is otherwise text.
bool has_page_without_text(std::string_view text);

}  // namespace quarvel::extract

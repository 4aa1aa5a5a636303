// Readers of OpenDocument text, spreadsheets, presentations and drawings (.odt, .ods, .odp, .odg):
// the ZIP package's content part (and, for text, the headers and footers of its styles part),
// streamed element by element within the character budget, laid out like the Office Open XML
// readers' text. Pure apart from reading the file and the thread's cut mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::extract {

inline constexpr std::string_view ODF_OFFICE_NS = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr std::string_view ODF_TEXT_NS = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr std::string_view ODF_TABLE_NS = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr std::string_view ODF_DRAW_NS = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
inline constexpr std::string_view ODF_STYLE_NS = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";
inline constexpr std::string_view ODF_PRESENTATION_NS =
    "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0";
inline constexpr std::string_view ODF_SVG_NS = "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0";
inline constexpr std::string_view ODF_META_NS = "urn:oasis:names:tc:opendocument:xmlns:meta:1.0";
inline constexpr std::string_view ODF_MANIFEST_NS = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
inline constexpr std::string_view DC_NS = "http://purl.org/dc/elements/1.1/";

// The failure of a package whose parts are encrypted: a password was set when it was saved.
inline constexpr std::string_view ODF_ENCRYPTED = "パスワード付き（暗号化）の文書なので中身は読めません";

// Cells and rows written once with a repeat count are repeated at most this often: a sheet's
// trailing rows come as one row repeated a million times, and what is found once is found.
inline constexpr std::int64_t ODF_REPEAT_LIMIT = 100;

// Each returns the text of the file; `limit` is the budget in characters, 0 for none. They throw
// FormatError with NOT_OFFICE when the file is no ZIP package, with ODF_ENCRYPTED for an encrypted
// one, or with the XML parser's failure for a damaged part; reaching the budget is no failure.

// Every paragraph and heading of the body as a line (tabs and line breaks in place; footnotes and
// comments as lines of their own after the paragraph that holds them), then those of the page
// headers and footers.
std::string read_odt(const std::filesystem::path& path, std::int64_t limit = 0);
// Each sheet under "[シート] " and its name, one line per row of its non-empty cells joined by tabs.
std::string read_ods(const std::filesystem::path& path, std::int64_t limit = 0);
// Each page under "[スライド N]" (N its position), one line per non-blank paragraph, its notes
// after it. Serves presentations and drawings alike.
std::string read_odp(const std::filesystem::path& path, std::int64_t limit = 0);

}  // namespace quarvel::extract

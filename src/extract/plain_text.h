// Reading plain-text files: recognising the encoding (UTF-8, UTF-16 with or without byte-order
// mark, code page 932), refusing data that is not text, stripping HTML and XML markup, and reading
// only the head of a large file. Pure apart from the file read and the thread's cut mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::extract {

inline constexpr std::string_view NOT_TEXT =
    "テキストとして読めません（暗号化されているか、テキストではありません）";

// Whether decoded text looks like real text: fewer than 1 in 100 of its first 20000 characters are
// U+FFFD, U+007F or control characters other than tab, line feed, carriage return and form feed.
bool text_like(std::string_view text);

// Whether the first bytes of a file (up to 8192 are looked at) look like data that is not text.
bool looks_binary(std::string_view head);

// The decoded text of a file's bytes, or nothing when they are not text.
std::optional<std::string> sniff_text(std::string_view data);

// The text of a plain-text file, not yet normalised. With `limit` > 0 (characters) only the head
// that the budget needs is read and the cut mark is set when the file is longer. HTML and XML
// files lose their markup and their character references are decoded; `name`, when given, is the file's real name and tells its type where
// `path` does not (a descriptor's path). Throws FormatError (NOT_TEXT) or FileError.
std::string read_text_file(const std::filesystem::path& path, std::int64_t limit = 0,
                           std::string_view name = {});

// The text of an HTML page (UTF-8) as a browser shows it: scripts, styles and tags gone (each
// leaves a blank), then every character reference decoded (in the readers module, which the
// first page loads; its failure is thrown when it cannot be), runs of blank lines shrunk to one.
std::string html_text(std::string_view html);
// Script and style elements of an HTML page, each replaced by one blank.
std::string strip_scripts(std::string_view html);
// Every tag replaced by one blank, then every "&nbsp;".
std::string strip_tags(std::string_view markup);
// XML's own character references decoded: the five named ones and numeric ones; any other
// reference, or one naming no character, stays as written.
std::string decode_xml_refs(std::string_view text);
// Every run of white space that holds two or more line feeds becomes one blank line.
std::string shrink_blank_lines(std::string_view text);

}  // namespace quarvel::extract

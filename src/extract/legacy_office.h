// Readers of our own for the old Office formats: Word 97-2003 (.doc), Excel 97-2003 (.xls),
// PowerPoint 97-2003 (.ppt) and RTF, in process and within a character budget. They give the same
// text layout as the office-suite path of legacy.h: Word text in reading order, "[シート] "
// headings with tab-joined rows for Excel, "[スライド n]" headings for PowerPoint. What a reader
// cannot take (a protected file, Word 6.0/95 and older, damage) it refuses with a Failure that says
// why, and the file goes to the office suite instead. Pure apart from reading the file and the
// thread's cut mark; memory stays within a few times `limit` and the file's directory, whatever the
// input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quarvel::extract {

// Each takes at most `limit` characters (then sets the cut mark) and throws Failure on refusal:
// PasswordError for a protected file, FormatError for anything else it cannot read.
std::string read_doc(const std::filesystem::path& path, std::int64_t limit);
std::string read_xls(const std::filesystem::path& path, std::int64_t limit);
std::string read_ppt(const std::filesystem::path& path, std::int64_t limit);
std::string read_rtf(const std::filesystem::path& path, std::int64_t limit);

// Reads an old Office file by what it holds, not by its name (Word saves RTF as .doc, and the
// other way round): a compound file by its streams, RTF by its first bytes. Refuses what it does
// not recognise with FormatError.
std::string read_legacy_office(const std::filesystem::path& path, std::int64_t limit);

}  // namespace quarvel::extract

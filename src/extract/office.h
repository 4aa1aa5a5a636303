// Readers of Word, Excel and PowerPoint files of the Office Open XML formats: the ZIP package's
// text-bearing XML parts, streamed element by element, within the character budget. Pure apart
// from reading the file and the thread's cut mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/budget.h"
#include "extract/zip_package.h"

namespace quarvel::extract {

inline constexpr std::string_view SHEET_HEADING = "[シート] ";

std::string read_docx(const std::filesystem::path& path, std::int64_t limit = 0);
std::string read_xlsx(const std::filesystem::path& path, std::int64_t limit = 0);
std::string read_pptx(const std::filesystem::path& path, std::int64_t limit = 0);

// "[スライド 3]"
std::string slide_heading(int position);

// The number of a part: the digits right before ".xml" at the end of its name, 0 when none.
std::int64_t num_key(std::string_view name);

// The text of one WordprocessingML part read from `zip`, counted against `budget` (which may
// signal Enough, caught by the caller).
std::string word_xml_text(ZipPackage& zip, const std::string& part, Budget& budget);

// Appends the lines of worksheet part `part` to `out`: its heading, then one line per row.
void xlsx_sheet(ZipPackage& zip, const std::string& part, const std::map<std::string, std::string>& sheet_names,
                const std::vector<std::string>& sst, std::vector<std::string>& out, Budget& budget);

}  // namespace quarvel::extract

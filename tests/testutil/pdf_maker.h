// A minimal PDF writer for reader tests: one page per given text (ASCII, Helvetica), so that page
// counts and text sizes can be chosen freely. Not a general PDF library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarvel::testutil {

void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

}  // namespace quarvel::testutil

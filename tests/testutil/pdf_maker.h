// A minimal PDF writer for reader tests: one page per given text (ASCII, Helvetica), so that page
// counts and text sizes can be chosen freely. Not a general PDF library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarvel::testutil {

void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

// One page per given content stream (PDF operators, with Helvetica as /F1), each compressed, so
// that a page can draw text millions of times in a small file.
void write_pdf_contents(const std::filesystem::path& path, const std::vector<std::string>& contents);

}  // namespace quarvel::testutil

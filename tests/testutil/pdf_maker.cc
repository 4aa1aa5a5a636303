/*
 * Builds a whole PDF in memory and writes it in one go. Both public functions hand one content
 * stream per page to write_pages: write_pdf wraps plain text in drawing operators and leaves it
 * uncompressed, while write_pdf_contents takes the operators as given and compresses them. The
 * byte offset of each object is noted as it is appended, since the cross-reference table at the
 * end needs it.
 */
#include "testutil/pdf_maker.h"

#include <cstdio>
#include <fstream>

#include <zlib.h>

namespace quarvel::testutil {

namespace {

// A PDF of the given page content streams; `deflate` compresses them.
void write_pages(const std::filesystem::path& path, const std::vector<std::string>& contents, bool deflate) {
  std::vector<std::string> objects;  // object i + 1
  const int n = static_cast<int>(contents.size());
  std::string kids;
  // Objects 1 to 3 are the catalog, the page tree and the font; page i is object 4 + 2i and its
  // content 5 + 2i. Three pages are thus 4, 6 and 8, and the order of the push_back calls below
  // must keep to this.
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    std::string content = contents[i];
    std::string filter;
    if (deflate) {
      uLongf size = compressBound(content.size());
      std::string packed(size, '\0');
      compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
                content.size(), Z_BEST_SPEED);
      // compressBound gave only an upper limit; compress2 has put the real length into size, and
      // /Length must count just those bytes.
      packed.resize(size);
      content = std::move(packed);
      filter = " /Filter /FlateDecode";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + filter + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended: the header is 9 bytes long, so object 1 starts at
    // offset 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count is one higher than the number of objects because entry 0 heads the list of free
  // ones.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, which is why a blank stands before the line end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << pdf;
}

}  // namespace

void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages) {
  std::vector<std::string> contents;
  for (const std::string& page : pages) {
    std::string escaped;
    for (char c : page) {
      // Parentheses delimit a PDF string and the backslash escapes, so "a(b" is written as "a\(b".
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // Tj does not wrap: a long text runs past the page edge on one line but stays whole in the
    // stream.
    contents.push_back("BT /F1 4 Tf 10 700 Td (" + escaped + ") Tj ET");
  }
  write_pages(path, contents, false);
}

void write_pdf_contents(const std::filesystem::path& path, const std::vector<std::string>& contents) {
  write_pages(path, contents, true);
}

}  // namespace quarvel::testutil

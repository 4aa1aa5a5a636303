#include "extract/norm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/unicode.h"

namespace quarvel::extract {
namespace {

// Debian ships the file compressed (package unicode-data); bzcat comes with bzip2.
constexpr const char* NORMALIZATION_TEST = "/usr/share/unicode/NormalizationTest.txt.bz2";

std::string read_compressed(const char* path) {
  std::string out;
  if (!std::filesystem::exists(path)) return out;
  FILE* pipe = popen((std::string("bzcat ") + path).c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// "0041 030A" -> UTF-8
std::string from_hex(std::string_view field) {
  std::string out;
  std::istringstream in{std::string(field)};
  std::string hex;
  while (in >> hex) append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

// Every line of Unicode's own test file: NFKC of each of the five columns is column four; every
// code point not listed in its first part stays as it is.
TEST(Norm, AgreesWithUnicodeNormalizationTestEveryLine) {
  std::istringstream file(read_compressed(NORMALIZATION_TEST));
  ASSERT_FALSE(file.str().empty()) << NORMALIZATION_TEST << " is missing (Debian package unicode-data)";
  std::string line;
  std::set<char32_t> part1;
  bool in_part1 = false;
  int lines = 0, failures = 0;
  while (std::getline(file, line)) {
    if (line.starts_with("@Part")) {
      in_part1 = line.starts_with("@Part1 ");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      std::size_t semi = line.find(';', start);
      cols.push_back(from_hex(std::string_view(line).substr(start, semi - start)));
      start = semi + 1;
    }
    if (in_part1) part1.insert(std::stoul(line.substr(0, line.find(';')), nullptr, 16));
    ++lines;
    for (const std::string& col : cols) {
      if (norm(col) != cols[3] && ++failures <= 20) ADD_FAILURE() << "line: " << line;
    }
  }
  EXPECT_GT(lines, 19000);
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == '\r' || part1.contains(c)) continue;
    std::string s;
    append_utf8(s, c);
    if (norm(s) != s && ++failures <= 40) ADD_FAILURE() << "U+" << std::hex << static_cast<int>(c);
  }
  EXPECT_EQ(failures, 0);
}

TEST(Norm, UnifiesWidthLineEndsAndDropsNul) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii\n", "plain ascii\n"},
      {"ＡＢＣ１２３", "ABC123"},
      {"ｶﾀｶﾅ", "カタカナ"},
      {"ｶﾞ", "ガ"},
      {"①㈱", "1(株)"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"\r\r\n", "\n\n"},
      {std::string("a\0b\0", 4), "ab"},
      {std::string("日\0本\r\n", 9), "日本\n"},
      {"\xFF" "abc", "\xEF\xBF\xBD" "abc"},  // ill-formed input never leaves ill-formed text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(norm(c.in), c.out);
  }
}

}  // namespace
}  // namespace quarvel::extract

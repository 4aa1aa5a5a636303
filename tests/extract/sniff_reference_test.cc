// sniff_text on real Japanese text (the Japanese manual pages), re-encoded by glibc's iconv into
// Shift_JIS and UTF-16 in both byte orders, with and without byte-order mark.
#include <gtest/gtest.h>
#include <iconv.h>
#include <zlib.h>

#include <filesystem>

#include "common/unicode.h"
#include "extract/plain_text.h"

namespace quarvel::extract {
namespace {

std::optional<std::string> iconv_convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(op - out.data());
  return out;
}

std::string gunzip(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

// Manual pages that hold Japanese text, sorted so the sample is the same on every machine.
std::vector<std::string> japanese_pages(std::size_t count) {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::recursive_directory_iterator("/usr/share/man/ja")) {
    if (e.is_regular_file() && e.path().extension() == ".gz") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> pages;
  for (const auto& f : files) {
    std::string text = gunzip(f);
    if (is_valid_utf8(text) && text.size() - count_chars(text) > text.size() / 10 && text_like(text)) {
      pages.push_back(std::move(text));
    }
    if (pages.size() == count) break;
  }
  return pages;
}

TEST(SniffTextOnRealJapanese, EveryEncodingDecodesBackToTheOriginal) {
  ASSERT_TRUE(std::filesystem::is_directory("/usr/share/man/ja"))
      << "Japanese manual pages are missing (Debian package manpages-ja)";
  std::vector<std::string> pages = japanese_pages(60);
  ASSERT_EQ(pages.size(), 60u);
  int sjis_pages = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string& page = pages[i];
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(sniff_text(page), page);
    EXPECT_EQ(sniff_text("\xEF\xBB\xBF" + page), page);
    auto le = iconv_convert("UTF-16LE", "UTF-8", page);
    auto be = iconv_convert("UTF-16BE", "UTF-8", page);
    ASSERT_TRUE(le && be);
    EXPECT_EQ(sniff_text(*le), page);
    EXPECT_EQ(sniff_text(*be), page);
    EXPECT_EQ(sniff_text("\xFF\xFE" + *le), page);
    EXPECT_EQ(sniff_text("\xFE\xFF" + *be), page);
    // Pages with characters outside code page 932 cannot be written in Shift_JIS at all.
    if (auto sjis = iconv_convert("CP932", "UTF-8", page)) {
      ++sjis_pages;
      EXPECT_EQ(sniff_text(*sjis), iconv_convert("UTF-8", "CP932", *sjis));
    }
  }
  EXPECT_GE(sjis_pages, 40);
}

}  // namespace
}  // namespace quarvel::extract

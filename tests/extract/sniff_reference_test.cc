// sniff_text on real Japanese text (the Japanese manual pages), re-encoded by glibc's iconv into
// Shift_JIS, EUC-JP, ISO-2022-JP and UTF-16 in both byte orders, with and without byte-order mark;
// and on files written in EUC-JP (Debian's dictionaries of mecab-ipadic).
#include <gtest/gtest.h>
#include <iconv.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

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

// glibc's EUC-JP and ISO-2022-JP follow JIS for six characters that ours decode as code page 932
// does (see encoding.h); the text glibc gives, with those six as ours give them.
std::string with_vendor_characters(std::string text) {
  static const std::pair<std::string, std::string> SIX[] = {
      {"〜", "～"}, {"‖", "∥"}, {"−", "－"}, {"¢", "￠"}, {"£", "￡"}, {"¬", "￢"}};
  for (const auto& [jis, vendor] : SIX) {
    for (std::size_t at = text.find(jis); at != std::string::npos; at = text.find(jis, at + vendor.size())) {
      text.replace(at, jis.size(), vendor);
    }
  }
  return text;
}

TEST(SniffTextOnRealJapanese, EucJpAndIso2022JpPagesDecodeBackToTheOriginal) {
  std::vector<std::string> pages = japanese_pages(60);
  ASSERT_EQ(pages.size(), 60u);
  int euc_pages = 0, jis_pages = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    const std::string expected = with_vendor_characters(pages[i]);
    // Pages with characters outside JIS X 0208 and 0212 cannot be written in these encodings.
    if (auto euc = iconv_convert("EUC-JP", "UTF-8", pages[i])) {
      ++euc_pages;
      EXPECT_EQ(sniff_text(*euc), expected);
    }
    if (auto jis = iconv_convert("ISO-2022-JP", "UTF-8", pages[i])) {
      ++jis_pages;
      EXPECT_EQ(sniff_text(*jis), expected);
    }
  }
  EXPECT_GE(euc_pages, 40);
  EXPECT_GE(jis_pages, 40);
}

TEST(SniffTextOnRealJapanese, MecabDictionariesAreReadAsEucJp) {
  const std::filesystem::path dir = "/usr/share/mecab/dic/ipadic";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "Debian package mecab-ipadic is missing";
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    // matrix.def is a 23 MB table of numbers, plain ASCII.
    const bool text = e.path().extension() == ".csv" || e.path().extension() == ".def";
    if (text && e.path().filename() != "matrix.def") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  int read = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto expected = iconv_convert("UTF-8", "EUC-JP", data);
    ASSERT_TRUE(expected);
    ++read;
    EXPECT_EQ(sniff_text(data), with_vendor_characters(*expected));
    // The head the indexer reads under the default budget, cut after a line feed, too.
    const std::string head = data.substr(0, 800004);
    EXPECT_EQ(sniff_text(head.substr(0, head.rfind('\n') + 1)),
              with_vendor_characters(*iconv_convert("UTF-8", "EUC-JP", head.substr(0, head.rfind('\n') + 1))));
  }
  EXPECT_GE(read, 30);
}

}  // namespace
}  // namespace quarvel::extract

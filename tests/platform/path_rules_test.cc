/*
 * Checks path rules that work on text alone, so Windows behaviour is tested on any platform.
 * Normalizing keeps letter case and yields a path to use, while the key folds case and is only for
 * comparing two paths. The Base64 and URL helpers of the codec are covered here as well.
 */
#include "platform/path_rules.h"

#include <gtest/gtest.h>

#include "platform/codec.h"

namespace quarvel::platform {
namespace {

TEST(WindowsNormalizePath, UnifiesSeparatorsAndFoldsDots) {
  struct Case {
    std::string in, out;
  };
  // A ".." at a root is dropped, so c:\..\x gives c:\x, but a relative path keeps what it cannot
  // cancel: in a/b/../../.. two of them remove b and a, and the third stays. "C:" gains no
  // backslash, since that would turn a drive-relative path into the drive's root.
  const Case cases[] = {
      {"C:/Users/太郎/資料", "C:\\Users\\太郎\\資料"},
      {"C:\\a\\\\b\\.\\c\\..\\d\\", "C:\\a\\b\\d"},
      {"c:\\..\\x", "c:\\x"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:", "C:"},
      {"C:rel\\x", "C:rel\\x"},
      {"\\\\server\\share\\dir\\..\\f.txt", "\\\\server\\share\\f.txt"},
      {"//server/share/", "\\\\server\\share"},
      {"\\\\?\\C:\\long\\.\\path", "\\\\?\\C:\\long\\path"},
      {"\\top\\x", "\\top\\x"},
      {"a/b/../../..", ".."},
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(windows_normalize_path(c.in), c.out);
  }
}

TEST(WindowsPathKey, IgnoresLetterCaseAndSlashKind) {
  EXPECT_EQ(windows_path_key("C:/Docs/Report.TXT"), windows_path_key("c:\\docs\\report.txt"));
  EXPECT_EQ(windows_path_key("C:\\ÄRGER\\ΣΟΦΙΑ"), windows_path_key("c:\\ärger\\σοφια"));
  // Case folding reaches full-width letters too; hiragana and katakana below are different names,
  // not cases of one.
  EXPECT_EQ(windows_path_key("C:\\ＡＢＣ"), windows_path_key("C:\\ａｂｃ"));
  // Names that differ in more than letter case stay apart.
  EXPECT_NE(windows_path_key("C:\\資料\\a.txt"), windows_path_key("C:\\資料\\b.txt"));
  EXPECT_NE(windows_path_key("C:\\かな"), windows_path_key("C:\\カナ"));
}

TEST(PosixNormalizePath, KeepsBackslashAsPartOfAName) {
  EXPECT_EQ(posix_normalize_path("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(posix_normalize_path("/a\\b"), "/a\\b");
  EXPECT_EQ(posix_normalize_path("/../x"), "/x");
  EXPECT_EQ(posix_normalize_path("../x"), "../x");
}

TEST(Codec, Base64RoundTripsBytesInTheStandardForm) {
  struct Case {
    std::string bytes, text;
  };
  // RFC 4648's test vectors, and bytes that use the last two letters of the alphabet.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                        {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, hence "+/+/".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Codec, SplitsAFileUrlIntoHostAndDecodedPath) {
  // The query and fragment are cut off, escapes are decoded as UTF-8 bytes, and the slash before
  // the drive letter stays for the caller to deal with.
  const std::optional<UrlParts> local = split_url("file:///C:/%E8%B3%87%E6%96%99/a%20b.png?x#y");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->host, "");
  EXPECT_EQ(local->path, "/C:/資料/a b.png");
  const std::optional<UrlParts> share = split_url("file://server/share/x.png");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->host, "server");
  EXPECT_EQ(share->path, "/share/x.png");
}

}  // namespace
}  // namespace quarvel::platform

/*
 * Checks how image sources are found in FAQ text, resolved to local files, recognised by content
 * and turned into data URLs. The plain tests work on strings alone, while those on the Images
 * fixture write files below a temporary home and pass them to image_data, embed_images and
 * adopt_images. Embedding and adopting differ in which files they accept: embedding takes any
 * readable picture a source names, adopting only one that lies inside the Markdown file's folder,
 * and both leave a source they decline exactly as it was. Expected data URLs are literals or come
 * from a small encoder kept here, so the results are compared with independent code.
 */
#include "faq/images.h"

#include <gtest/gtest.h>

#include "faq_home.h"
#include "platform/paths.h"

namespace quarvel::faq {
namespace {

using Images = FaqHome;

// The eight signature bytes are enough for a file to count as a PNG here; nothing after them has
// to be valid picture data.
const std::string PNG_HEAD("\x89PNG\r\n\x1a\n", 8);

// A file that is a PNG picture by its first bytes, told apart by `tag`.
std::string png(const std::string& tag) { return PNG_HEAD + tag; }

// Base64 encoder: three bytes form one 24-bit number that is read as four 6-bit indexes. A short
// last group is filled with zero bits, and n bytes give n + 1 letters before the '=' padding. The
// bare PNG signature ends in the two bytes 1A 0A, which give indexes 6, 32 and 40, so "Ggo=".
std::string data_url(const std::string& mime, const std::string& bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    // The cast matters: where char is signed, a byte such as 0x89 would widen to a negative number
    // and overwrite the bits already collected in v.
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) b64 += k <= n ? ALPHABET[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return "data:" + mime + ";base64," + b64;
}

// Every source becomes "NEW/" + source, so the test sees which sources the walk handed over.
std::string mark_all(std::string_view text) {
  return map_images(text, [](const std::string& src) { return "NEW/" + src; });
}

// A code span ends only at a backtick run as long as the one that opened it, which is why the
// single backtick inside the double ones closes nothing. A fence without an end covers the rest of
// the text, blank lines included, so c.png keeps its source. Apart from the source itself, every
// byte of the input must come back, including line ends, quotes and letter case.
TEST(MapImages, FindsImagesOutsideCodeOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"![図](a.png)", "![図](NEW/a.png)"},
      {"![図]( a.png =300x200 )", "![図]( NEW/a.png =300x200 )"},  // size suffix and blanks stay
      {"![図](a.png \"題\")", "![図](a.png \"題\")"},              // a quoted title: no match
      {"<img src=a.png>", "<img src=NEW/a.png>"},
      {"<img alt='x' src='a.png'>", "<img alt='x' src='NEW/a.png'>"},
      {"<IMG SRC=\"a.png\" width=3>", "<IMG SRC=\"NEW/a.png\" width=3>"},
      {"`![図](a.png)` と ![図](b.png)", "`![図](a.png)` と ![図](NEW/b.png)"},
      {"``code ` ![x](a.png)`` ![y](b.png)", "``code ` ![x](a.png)`` ![y](NEW/b.png)"},
      {"前\n```\n![x](a.png)\n```\n![y](b.png)", "前\n```\n![x](a.png)\n```\n![y](NEW/b.png)"},
      {"~~~md\n<img src=a.png>\n~~~\n<img src=b.png>",
       "~~~md\n<img src=a.png>\n~~~\n<img src=NEW/b.png>"},
      {"  ```\n![x](a.png)\n~~~\n![y](b.png)",
       "  ```\n![x](a.png)\n~~~\n![y](NEW/b.png)"},  // either kind closes
      {"![y](b.png)\n```\n![x](a.png)\n\n![z](c.png)",
       "![y](NEW/b.png)\n```\n![x](a.png)\n\n![z](c.png)"},
      {"![a](1.png)![b](2.png)\n\n<img src=3.png>",
       "![a](NEW/1.png)![b](NEW/2.png)\n\n<img src=NEW/3.png>"},
      {"![図](\u3000a.png)", "![図](\u3000NEW/a.png)"},  // an ideographic space is a blank too
      {"\xff\xfe ![a](x.png) \xe3\x81", "\xff\xfe ![a](NEW/x.png) \xe3\x81"},  // broken UTF-8 kept byte for byte
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what tells which input failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mark_all(c.in), c.out);
  }
}

// An empty result from the callback means "leave this image alone", not "erase the source". That
// lets a callback decline an image without having to repeat its source.
TEST(MapImages, EmptyOrSameReplacementLeavesTheMatch) {
  const std::string text = "![a](x.png) <img src=\"y.png\">";
  EXPECT_EQ(map_images(text, [](const std::string&) { return std::string(); }), text);
  EXPECT_EQ(map_images(text, [](const std::string& s) { return s; }), text);
}

// The scheme is matched regardless of case and percent escapes in a file URL are decoded as UTF-8.
// A host name becomes a leading "//server", except localhost, which is dropped. Dots and doubled
// slashes are resolved and "~" becomes the home folder. Blank input must stay empty and not turn
// into a path for the current folder.
TEST(PathFromUrl, FileUrlsAndPlainPaths) {
  const std::string home = platform::home_folder().string();
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"file:///tmp/%E7%94%BB%E5%83%8F%20(1).png", "/tmp/画像 (1).png"},
      {"FILE:///tmp/a/../b.png", "/tmp/b.png"},
      {"file://server/share/%E5%9B%B3.png", "//server/share/図.png"},
      {"file://localhost/tmp/x.png", "/tmp/x.png"},
      {"/tmp/./a//b.png", "/tmp/a/b.png"},
      {"~/図.png", home + "/図.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Windows writes the same paths its own way.
    EXPECT_EQ(path_from_url(c.in), platform::is_windows() && !c.out.empty() ? platform::normalize_path(c.out) : c.out);
  }
}

// No file is created first, so the answer depends on the text alone and says nothing about whether
// the file exists. Any scheme other than file gives nullopt, even in capitals or without slashes,
// as with mailto. Relative sources are joined to the base and normalised, so "img/../b.png" ends
// up directly below /srv/faq.
TEST(LocalFile, KindsOfSource) {
  const std::filesystem::path base = "/srv/faq";
  // The answers in the form this system writes paths.
  auto n = [](const char* path) { return std::optional<std::string>(platform::normalize_path(path)); };
  EXPECT_EQ(local_file("https://example.com/a.png", base), std::nullopt);
  EXPECT_EQ(local_file("DATA:image/png;base64,AAAA", base), std::nullopt);
  EXPECT_EQ(local_file("mailto:a@b", base), std::nullopt);
  EXPECT_EQ(local_file("/tmp/a.png", base), n("/tmp/a.png"));
  EXPECT_EQ(local_file("file:///tmp/a.png", base), n("/tmp/a.png"));
  EXPECT_EQ(local_file("./img/a.png", base), n("/srv/faq/img/a.png"));
  // Backslashes separate folders on every system, so text written on Windows resolves elsewhere
  // too.
  EXPECT_EQ(local_file(".\\img\\a.png", base), n("/srv/faq/img/a.png"));
  EXPECT_EQ(local_file("img/../b.png", base), n("/srv/faq/b.png"));
  EXPECT_EQ(local_file("a%20b.png", base), n("/srv/faq/a%20b.png"));  // percent escapes stay
}

TEST_F(Images, ImageDataGivesADataUrlOrSaysWhy) {
  // This local variable hides the helper png() for the rest of the test, so the signature bytes
  // are spelled out.
  const auto png = write("img/点.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const json ok = image_data(png.string());
  EXPECT_EQ(
      ok,
      (json{{"ok", true}, {"path", platform::normalize_path(png.string())}, {"data", "data:image/png;base64,iVBORw0KGgo="}}));
  // A file URL of an absolute path: "file:///C:/..." on Windows.
  EXPECT_EQ(image_data((platform::is_windows() ? "file:///" : "file://") + png.string())["ok"], true);
  // The extension is compared regardless of case. The six bytes of "<svg/>" fill two groups of
  // three, hence eight letters and no padding.
  write("img/UPPER.SVG", "<svg/>");
  EXPECT_EQ(image_data((home() / "img/UPPER.SVG").string())["data"],
            "data:image/svg+xml;base64,PHN2Zy8+");

  write("notes.txt", "text");
  // A refusal is an ordinary reply with a message, not an exception. A folder counts as not found,
  // just like an empty or missing path, while an existing file with a foreign extension gets a
  // message naming that extension.
  const struct {
    std::string in, message;
  } refused[] = {
      {"", "画像が見つかりません: "},
      {(home() / "none.png").string(), "画像が見つかりません: " + (home() / "none.png").string()},
      {(home() / "img").string(), "画像が見つかりません: " + (home() / "img").string()},
      {(home() / "notes.txt").string(), "画像として扱えない拡張子です: .txt"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(image_data(c.in), (json{{"ok", false}, {"message", c.message}}));
  }
}

// The signature is part of the size, so its length is taken off the filler: the first file has
// exactly IMAGE_MAX bytes and the second one byte more.
TEST_F(Images, SizeLimitIsInclusive) {
  const auto exact = write("exact.png", PNG_HEAD + std::string(IMAGE_MAX - PNG_HEAD.size(), 'x'));
  const auto over = write("over.png", PNG_HEAD + std::string(IMAGE_MAX + 1 - PNG_HEAD.size(), 'x'));
  EXPECT_EQ(image_data(exact.string())["ok"], true);
  EXPECT_EQ(image_data(over.string()),
            (json{{"ok", false}, {"message", "画像が大きすぎます（12.0MB）: " + over.string()}}));
  const std::string text = "![a](exact.png) ![b](over.png)";
  const std::string embedded = embed_images(text, home());
  // The ninth byte is an 'x', so the third group is 1A 0A 78, "Ggp4", and not the padded "Ggo=" of
  // a bare signature. Only the first 60 characters are printed on failure, because the whole
  // string holds a file of the largest size.
  EXPECT_TRUE(embedded.starts_with("![a](data:image/png;base64,iVBORw0KGgp4eHh4")) << embedded.substr(0, 60);
  // One image over the limit does not stop the others; it just keeps its source.
  EXPECT_TRUE(embedded.ends_with(" ![b](over.png)"));
}

// A size suffix such as "=40x40" stays behind the data URL. The PDF exists and can be read but is
// no image, and the last GIF stands in a code span, so both keep their sources.
TEST_F(Images, EmbedReplacesReadableLocalImagesAndKeepsTheRest) {
  write("図.gif", "GIF89a");
  write("doc.pdf", "%PDF");
  const std::string text =
      "![a](図.gif =40x40) <img src='./図.gif'> ![r](https://example.com/x.png) ![m](missing.png) "
      "![p](doc.pdf) `![c](図.gif)`";
  EXPECT_EQ(
      embed_images(text),  // the image base is the database's folder
      "![a](data:image/gif;base64,R0lGODlh =40x40) <img src='data:image/gif;base64,R0lGODlh'> "
      "![r](https://example.com/x.png) ![m](missing.png) ![p](doc.pdf) `![c](図.gif)`");
}

// A source is adopted only if it is relative, stays inside the Markdown file's folder and does not
// already name a file in the image base folder. Hence shared.png stays a reference although a
// different file of that name lies beside the Markdown file, and an absolute path is left alone
// even when it points into that folder.
TEST_F(Images, AdoptTakesOnlyImagesThatCameBesideTheMarkdownFile) {
  // Each file has its own tag, so a data URL shows which of two files with the same name was read.
  write("shared.png", png("S"));         // in the image base folder
  write("import/shared.png", png("s"));  // ... and beside the Markdown file
  write("import/only_here.png", png("H"));
  write("import/sub/deep.png", png("D"));
  write("outside.png", png("O"));  // above the Markdown file's folder
  const std::filesystem::path md_dir = home() / "import";
  const struct {
    std::string in, out;
  } cases[] = {
      {"![a](shared.png)", "![a](shared.png)"},
      {"![a](only_here.png)", "![a](" + data_url("image/png", png("H")) + ")"},
      {"<img src=\"sub\\deep.png\">", "<img src=\"" + data_url("image/png", png("D")) + "\">"},
      {"![a](nowhere.png)", "![a](nowhere.png)"},
      {"![a](../outside.png)", "![a](../outside.png)"},
      {"![a](" + (home() / "import/only_here.png").string() + ")",
       "![a](" + (home() / "import/only_here.png").string() + ")"},
      {"![a](https://example.com/only_here.png)", "![a](https://example.com/only_here.png)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(adopt_images(c.in, md_dir), c.out);
  }
}

// A short magic number is not trusted alone: "BM" followed by prose is no bitmap, and the icon
// header is refused when its fifth byte is zero. For SVG the first element must be svg itself,
// after an optional byte-order mark, XML declaration, comments and doctype; an svg inside html
// does not count. Literals with zero bytes carry an explicit length, since they would otherwise
// end at the first zero.
TEST(ImageType, KnownByContentNotByName) {
  const struct {
    std::string bytes, mime;
  } cases[] = {
      {png(""), "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18), "image/bmp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<!DOCTYPE svg>\n<svg xmlns=\"x\"/>", "image/svg+xml"},
      {"<svg>", "image/svg+xml"},
      {"BM is a text that begins with two capitals", ""},
      {std::string("\0\0\1\0\0\0", 6), ""},
      {"<svgx/>", ""},
      {"<html><svg/></html>", ""},
      {"password=hunter2", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(image_type_of(c.bytes), c.mime);
  }
}

TEST_F(Images, AFileThatIsNoPictureIsRefusedWhateverItsName) {
  // The extension is accepted here, so it is the check of the content that refuses the file, with
  // a message of its own.
  const auto secret = write("secret.png", "password=hunter2");
  EXPECT_EQ(image_data(secret.string()),
            (json{{"ok", false}, {"message", "画像ではない内容です: " + secret.string()}}));
  // A JPEG named .png travels as what it is.
  const auto jpeg = write("photo.png", "\xFF\xD8\xFFjpeg");
  EXPECT_EQ(image_data(jpeg.string())["data"], data_url("image/jpeg", "\xFF\xD8\xFFjpeg"));
}

// A Markdown file brought in from elsewhere must not carry files from outside its folder into the
// FAQ, whatever links its folder holds.
TEST_F(Images, ImportNeverFollowsALinkOutOfItsFolder) {
  if (platform::is_windows()) GTEST_SKIP() << "MinGW's std::filesystem makes no links; tests/windows/e2e puts a link in the tree";
  const auto secret = write("private/secret.txt", "password=hunter2");
  const auto photo = write("private/photo.png", png("P"));
  write("private/inner/deep.png", png("D"));
  write("import/real.png", png("R"));
  const std::filesystem::path md_dir = home() / "import";
  // The link's own name ends in .png although its target is a text file, so the name alone would
  // let it through.
  std::filesystem::create_symlink(secret, md_dir / "pic.png");
  std::filesystem::create_symlink(photo, md_dir / "photo.png");
  // This link stays inside the folder and leads to a real picture, yet it is refused as well:
  // being a link is enough. Its relative target is resolved from the link's own folder.
  std::filesystem::create_symlink("real.png", md_dir / "alias.png");
  // Here deep.png is an ordinary file and the link is a folder on the way to it, so checking only
  // the last part of the path would miss it.
  std::filesystem::create_directory_symlink(home() / "private/inner", md_dir / "linked");
  for (const std::string text : {"![c](pic.png)", "![c](photo.png)", "![c](alias.png)", "![c](linked/deep.png)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(adopt_images(text, md_dir), text);
  }
  // The control case: the same folder with an ordinary file is adopted, so the refusals above come
  // from the links.
  EXPECT_EQ(adopt_images("![c](real.png)", md_dir), "![c](" + data_url("image/png", png("R")) + ")");
}

// An exported file leaves the machine: only real pictures go into it, never a file an answer
// names by a link or one that is no picture.
TEST_F(Images, ExportEmbedsOnlyRealPictures) {
  if (platform::is_windows()) GTEST_SKIP() << "MinGW's std::filesystem makes no links; tests/windows/e2e puts a link in the tree";
  const auto secret = write("private/secret.txt", "password=hunter2");
  const auto photo = write("private/photo.png", png("P"));
  write("faq/pic.png", png("F"));
  std::filesystem::create_symlink(photo, home() / "faq/link.png");
  std::filesystem::create_symlink(secret, home() / "faq/secret.png");
  const std::filesystem::path base = home() / "faq";
  // Unlike an import, an export may reach outside the base folder: photo.png is embedded when
  // named by its absolute path, while link.png, which leads to the same file, is not. The text
  // file is refused under its own name and through the link that gives it a .png name.
  const struct {
    std::string in, out;
  } cases[] = {
      {"![a](" + secret.string() + ")", "![a](" + secret.string() + ")"},
      {"![a](../private/secret.txt)", "![a](../private/secret.txt)"},
      {"![a](secret.png)", "![a](secret.png)"},
      {"![a](link.png)", "![a](link.png)"},
      {"![a](pic.png)", "![a](" + data_url("image/png", png("F")) + ")"},
      {"![a](" + photo.string() + ")", "![a](" + data_url("image/png", png("P")) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(embed_images(c.in, base), c.out);
  }
}

}  // namespace
}  // namespace quarvel::faq

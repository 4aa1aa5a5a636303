#include "faq/images.h"

#include <gtest/gtest.h>

#include "faq_home.h"
#include "platform/paths.h"

namespace quarvel::faq {
namespace {

using Images = FaqHome;

// Every source becomes "NEW/" + source, so the test sees which sources the walk handed over.
std::string mark_all(std::string_view text) {
  return map_images(text, [](const std::string& src) { return "NEW/" + src; });
}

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
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mark_all(c.in), c.out);
  }
}

TEST(MapImages, EmptyOrSameReplacementLeavesTheMatch) {
  const std::string text = "![a](x.png) <img src=\"y.png\">";
  EXPECT_EQ(map_images(text, [](const std::string&) { return std::string(); }), text);
  EXPECT_EQ(map_images(text, [](const std::string& s) { return s; }), text);
}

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
    EXPECT_EQ(path_from_url(c.in), c.out);
  }
}

TEST(LocalFile, KindsOfSource) {
  const std::filesystem::path base = "/srv/faq";
  EXPECT_EQ(local_file("https://example.com/a.png", base), std::nullopt);
  EXPECT_EQ(local_file("DATA:image/png;base64,AAAA", base), std::nullopt);
  EXPECT_EQ(local_file("mailto:a@b", base), std::nullopt);
  EXPECT_EQ(local_file("/tmp/a.png", base), "/tmp/a.png");
  EXPECT_EQ(local_file("file:///tmp/a.png", base), "/tmp/a.png");
  EXPECT_EQ(local_file("./img/a.png", base), "/srv/faq/img/a.png");
  EXPECT_EQ(local_file(".\\img\\a.png", base), "/srv/faq/img/a.png");
  EXPECT_EQ(local_file("img/../b.png", base), "/srv/faq/b.png");
  EXPECT_EQ(local_file("a%20b.png", base), "/srv/faq/a%20b.png");  // percent escapes stay
}

TEST_F(Images, ImageDataGivesADataUrlOrSaysWhy) {
  const auto png = write("img/点.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const json ok = image_data(png.string());
  EXPECT_EQ(
      ok,
      (json{{"ok", true}, {"path", png.string()}, {"data", "data:image/png;base64,iVBORw0KGgo="}}));
  EXPECT_EQ(image_data("file://" + png.string())["ok"], true);
  write("img/UPPER.SVG", "<svg/>");
  EXPECT_EQ(image_data((home() / "img/UPPER.SVG").string())["data"],
            "data:image/svg+xml;base64,PHN2Zy8+");

  write("notes.txt", "text");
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

TEST_F(Images, SizeLimitIsInclusive) {
  const auto exact = write("exact.png", std::string(IMAGE_MAX, 'x'));
  const auto over = write("over.png", std::string(IMAGE_MAX + 1, 'x'));
  EXPECT_EQ(image_data(exact.string())["ok"], true);
  EXPECT_EQ(image_data(over.string()),
            (json{{"ok", false}, {"message", "画像が大きすぎます（12.0MB）: " + over.string()}}));
  const std::string text = "![a](exact.png) ![b](over.png)";
  const std::string embedded = embed_images(text, home());
  EXPECT_TRUE(embedded.starts_with("![a](data:image/png;base64,eHh4")) << embedded.substr(0, 60);
  EXPECT_TRUE(embedded.ends_with(" ![b](over.png)"));
}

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

TEST_F(Images, AdoptTakesOnlyImagesThatCameBesideTheMarkdownFile) {
  write("shared.png", "S");         // in the image base folder
  write("import/shared.png", "s");  // ... and beside the Markdown file
  write("import/only_here.png", "H");
  write("import/sub/deep.png", "D");
  write("outside.png", "O");  // above the Markdown file's folder
  const std::filesystem::path md_dir = home() / "import";
  const struct {
    std::string in, out;
  } cases[] = {
      {"![a](shared.png)", "![a](shared.png)"},
      {"![a](only_here.png)", "![a](data:image/png;base64,SA==)"},
      {"<img src=\"sub\\deep.png\">", "<img src=\"data:image/png;base64,RA==\">"},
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

}  // namespace
}  // namespace quarvel::faq

#include "index/ocr_pass.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "extract/ocr.h"
#include "extract/pdf.h"
#include "index/kinds.h"
#include "platform/module.h"
#include "search/search.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

using Row = std::pair<std::string, std::string>;
using nlohmann::json;

// Scanned pages made by tests/data/make_ocr_fixtures: LibreOffice's layout, rasterised, no text.
const std::filesystem::path FIXTURES = std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/ocr";

constexpr std::string_view STOPPED_RUN = "索引の更新を途中で止めました（読んだ分までは使えます）";

class OcrPass : public testutil::IndexFixture {
 protected:
  void copy(const std::string& name, const std::string& as = "") {
    std::filesystem::copy_file(FIXTURES / name, home() / "docs" / (as.empty() ? name : as),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Names of the files a search finds.
  std::vector<std::string> found(const std::string& q) {
    std::vector<std::string> names;
    const json r = search::search(q, search::SearchOptions{});
    for (const json& item : r["items"]) names.push_back(item["name"]);
    return names;
  }
  std::string body_of(const std::string& name) const {
    Database d = db();
    Statement st = d.prepare(
        "SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = ?");
    st.bind(1, name);
    return st.step() ? st.column_text(0) : "<no row>";
  }
};

TEST_F(OcrPass, WordsOfScannedPagesAndImagesAreFoundBySearch) {
  ini("ocr_images = はい");
  copy("scan_ja_en.pdf");
  copy("notice.png");
  const IndexStatus s = run_index();
  EXPECT_EQ(s.errors, 0);
  EXPECT_EQ(rows(), (std::map<std::string, Row>{{"notice.png", {"ok", "画像から読み取った文字です（1 ページ）"}},
                                                {"scan_ja_en.pdf", {"ok", "画像から読み取った文字です（1 ページ）"}}}));
  struct Case {
    std::string q;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{{"複合機の導入", {"scan_ja_en.pdf"}},
                                         {"保守契約は三年間", {"scan_ja_en.pdf"}},
                                         {"\"maintenance report\" copier", {"scan_ja_en.pdf"}},
                                         {"駐車場の工事", {"notice.png"}},
                                         {"\"Parking lot construction\"", {"notice.png"}}}) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(found(c.q), c.names);
  }
  // Pages are marked as the PDF reader marks them, so the preview shows where each begins.
  EXPECT_TRUE(body_of("scan_ja_en.pdf").starts_with("[p.1]\n")) << body_of("scan_ja_en.pdf");
}

TEST_F(OcrPass, PagesWithoutTextInADocumentOfTextAreReadFromTheirPictures) {
  // A text page, an empty page and a scanned page.
  copy("mixed.pdf");
  run_index();
  // The empty page is not counted: only the scanned page went to the engine.
  EXPECT_EQ(rows(), (std::map<std::string, Row>{{"mixed.pdf", {"ok", "画像から読み取った文字です（1 ページ）"}}}));
  EXPECT_EQ(found("コピー機の保守手順"), std::vector<std::string>{"mixed.pdf"});
  EXPECT_EQ(found("複合機の導入"), std::vector<std::string>{"mixed.pdf"});
  const std::string body = body_of("mixed.pdf");
  EXPECT_LT(body.find("コピー機"), body.find("[p.2]\n")) << body;
  EXPECT_LT(body.find("[p.3]\n"), body.find("複合機")) << body;
}

TEST_F(OcrPass, OffKeepsTheTextPagesOfADocumentAndReadsNoPicture) {
  ini("ocr = いいえ");
  copy("mixed.pdf");
  run_index();
  EXPECT_EQ(rows(), (std::map<std::string, Row>{{"mixed.pdf", {"ok", ""}}}));
  EXPECT_EQ(found("コピー機の保守手順"), std::vector<std::string>{"mixed.pdf"});
  EXPECT_TRUE(found("複合機の導入").empty());
}

TEST_F(OcrPass, ImagesAreListedByNameOnlyUnlessTurnedOn) {
  copy("notice.png");
  run_index();
  EXPECT_EQ(rows(), (std::map<std::string, Row>{{"notice.png", {"name", std::string(NAME_NOTE)}}}));
  // Turned on, the image changes kind and is read at the next run although it did not change.
  ini("ocr_images = はい");
  run_index();
  EXPECT_EQ(one("SELECT kind || ' ' || status FROM files"), "image ok");
  EXPECT_EQ(found("駐車場の工事"), std::vector<std::string>{"notice.png"});
}

TEST_F(OcrPass, OffLeavesScansAsPdfWithoutText) {
  ini("ocr = いいえ");
  copy("scan_ja_en.pdf");
  run_index();
  EXPECT_EQ(rows(), (std::map<std::string, Row>{{"scan_ja_en.pdf", {"empty", std::string(extract::NO_TEXT_PDF)}}}));
}

TEST_F(OcrPass, AnUnchangedFileIsNotReadAgainAChangedOneIs) {
  copy("scan_ja_en.pdf", "a.pdf");
  run_index();
  const double first = indexed_at("a.pdf");
  ASSERT_EQ(rows().at("a.pdf").first, "ok");
  run_index();
  EXPECT_EQ(indexed_at("a.pdf"), first);
  // The same name with other pages: read anew, and the old text is gone.
  copy("scan_two_pages.pdf", "a.pdf");
  testutil::set_mtime(home() / "docs" / "a.pdf", 1800000000);
  run_index();
  EXPECT_GT(indexed_at("a.pdf"), first);
  EXPECT_EQ(rows().at("a.pdf"), Row("ok", "画像から読み取った文字です（2 ページ）"));
  EXPECT_EQ(found("会議室の予約"), std::vector<std::string>{"a.pdf"});
  EXPECT_TRUE(found("複合機の導入").empty());
}

TEST_F(OcrPass, AStoppedPassGoesOnWithThePagesAlreadyRead) {
  copy("scan_two_pages.pdf", "two.pdf");
  {
    Indexer ix;
    ASSERT_TRUE(ix.start());
    // Stopped while the second page is being read: the first is kept, the second is not.
    for (int i = 0; i < 6000 && ix.running(); ++i) {
      if (ix.status().current.find("（p.2／2）") != std::string::npos) {
        ix.cancel();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ix.wait_idle(600));
    EXPECT_EQ(ix.status().message, STOPPED_RUN);
  }
  EXPECT_EQ(rows().at("two.pdf"), Row("empty", std::string(extract::NO_TEXT_PDF)));
  EXPECT_EQ(one("SELECT group_concat(page) FROM ocr_pages"), "0");
  // The next run takes the kept page as it is (marked here to tell it from a second reading).
  db().exec("UPDATE ocr_pages SET text = '控えておいた一枚目'");
  const IndexStatus s = run_index();
  EXPECT_NE(s.message, STOPPED_RUN);
  EXPECT_EQ(rows().at("two.pdf"), Row("ok", "画像から読み取った文字です（2 ページ）"));
  EXPECT_EQ(found("控えておいた一枚目"), std::vector<std::string>{"two.pdf"});
  EXPECT_EQ(found("備品の貸し出し"), std::vector<std::string>{"two.pdf"});
  EXPECT_EQ(one("SELECT count(*) FROM ocr_pages"), "0");
}

TEST_F(OcrPass, PagesPastTheLimitAreLeftAndSaid) {
  ini("ocr_max_pages = 1");
  copy("scan_two_pages.pdf", "two.pdf");
  run_index();
  EXPECT_EQ(rows().at("two.pdf"), Row("ok", "画像から読み取った文字です（1 ページ）"));
  // The stored text is normalised: the brackets are ASCII there.
  EXPECT_TRUE(body_of("two.pdf").ends_with("\n(2 ページ目以降は読んでいません。ini の ocr_max_pages)")) << body_of("two.pdf");
  EXPECT_TRUE(found("備品の貸し出し").empty());
}

TEST_F(OcrPass, AVerticalPageIsReadByTheVerticalModel) {
  copy("vertical.pdf");
  run_index();
  EXPECT_EQ(found("図書館の開館時間"), std::vector<std::string>{"vertical.pdf"}) << body_of("vertical.pdf");
}

// A PNG that declares `w` x `h` pixels and holds one grey row: decoding it whole would take
// w x h bytes.
std::string huge_png(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{8, 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

TEST_F(OcrPass, AHugeImageIsRefusedBeforeItIsDecoded) {
  ini("ocr_images = はい");
  write("docs/huge.png", huge_png(20000, 20000));
  const IndexStatus s = run_index();
  EXPECT_EQ(s.errors, 1);
  EXPECT_EQ(rows().at("huge.png"),
            Row("error", "画像の文字を読めません: 画像が大きすぎるので文字は読みません（20000×20000 ピクセル）"));
}

TEST_F(OcrPass, WithoutTheEngineTheRunSaysSoOnceAndTheFilesWait) {
  ini("ocr_images = はい");
  copy("notice.png", "a.png");
  copy("notice.png", "b.png");
  // No module where the program looks for it, as on a system without the engine (each test runs in
  // a process of its own, which has loaded no module yet).
  std::filesystem::create_directories(home() / "no_modules");
  platform::test_hooks::set_module_folder(home() / "no_modules");
  const IndexStatus s = run_index();
  EXPECT_EQ(s.errors, 0);
  EXPECT_NE(s.message.find("\n" + std::string(extract::OCR_MISSING) + "（2 件はファイル名で探せます）"),
            std::string::npos)
      << s.message;
  const Row waiting{"empty", std::string(OCR_WAIT_NOTE)};
  EXPECT_EQ(rows(), (std::map<std::string, Row>{{"a.png", waiting}, {"b.png", waiting}}));
  const std::string log = log_text();
  const std::size_t at = log.find(extract::OCR_MISSING);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("[ocr] " + std::string(extract::OCR_MISSING), at + 1), std::string::npos) << log;
  EXPECT_EQ(found("a.png"), std::vector<std::string>{"a.png"});
}

}  // namespace
}  // namespace quarvel::index

/*
 * Checks the Markdown form of the FAQ: decoding bytes, parsing and writing the text, importing and
 * exporting through the store, and filling a new store from a seed file. An import decodes the
 * file, splits it into entries, takes in images lying beside it and matches questions against the
 * store; an export lists the filtered entries, embeds their images and writes them in the layout
 * the parser reads. The Exchange fixture gives each test an empty store, and a test can call setup
 * again to switch to another store or seed file. Seeding depends on a flag kept in the store, so
 * the order of seed_if_new calls and edits matters in those tests.
 */
#include "faq/markdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "faq_home.h"
#include "platform/paths.h"

namespace quarvel::faq {
namespace {

using Exchange = FaqHome;
using Entries = std::vector<MdEntry>;

// The first encoding that accepts all the bytes wins, so the order decides the result; the EUC-JP
// row gets that far only because the two earlier decoders reject it. When none fits, the readable
// characters stay and each bad byte becomes U+FFFD. The two bytes only Windows decodes turn into
// the private-use characters U+F8F0 and U+F8F1.
TEST(DecodeBytes, TriesUtf8ThenCodePage932ThenEucJp) {
  const struct {
    std::string raw, text;
  } cases[] = {
      {"\xEF\xBB\xBF## 質問", "## 質問"},  // byte-order mark dropped
      {"## \x8E\xBF\x96\xE2", "## 質問"},  // code page 932
      {"\x87\x40 \x81\x60", "① ～"},       // Microsoft's extensions
      {"\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xBC\xC1\xCC\xE4", "日本語の質問"},  // EUC-JP
      {"## \x8E\xBF\x96\xE2 \xA0\xFD", "## 質問 \xEF\xA3\xB0\xEF\xA3\xB1"},   // bytes only Windows decodes
      {"ok \x81 \xA1", "ok \xEF\xBF\xBD \xEF\xBF\xBD"},                         // nothing fits
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_bytes(c.raw), c.text);
  }
}

// A question needs "##" at the start of the line, then a blank, then text. "## " with nothing more
// is answer text, but "##" with several blanks is a question with an empty name, and it drops
// every line up to the next question. Code fences have no meaning to this parser, unlike the image
// search, so "## " inside one splits the entry and leaves a fence mark in each half.
TEST(ParseMd, ReadsQuestionsCategoriesAndAnswers) {
  const struct {
    std::string name, text;
    // An expected entry reads question, category, answer. A missing category line and an empty one
    // both give "".
    Entries expected;
  } cases[] = {
      {"title and comment are ignored",
       "# FAQ\n\n<!-- note -->\n## 一つ目\n分類: 使い方\n\n答え1\n\n## 二つ目\n\n答え2\n",
       {{"一つ目", "使い方", "答え1"}, {"二つ目", "", "答え2"}}},
      {"CR and CRLF line ends",
       "## 質問\r\n\r\n一行目\r二行目\r\n",
       {{"質問", "", "一行目\n二行目"}}},
      {"lower headings stay in the answer",
       "## Q\n\n### 小見出し\n本文",
       {{"Q", "", "### 小見出し\n本文"}}},
      {"## inside a fence still starts a question",
       "## Q\n```\n## 中\n```\n",
       {{"Q", "", "```"}, {"中", "", "```"}}},
      {"exactly \"## \" is answer text", "## Q\n## \n続き", {{"Q", "", "## \n続き"}}},
      {"##text and text before ## are not questions",
       "## Q\n##続き\n a ## b",
       {{"Q", "", "##続き\n a ## b"}}},
      {"ideographic space after ##", "##　全角の後\n答え", {{"全角の後", "", "答え"}}},
      {"カテゴリ with a full-width colon",
       "## Q\n\n  カテゴリ　：　設定 \n答え",
       {{"Q", "設定", "答え"}}},
      {"category in capitals", "## Q\nCATEGORY: Setup\n答え", {{"Q", "Setup", "答え"}}},
      {"an empty category value", "## Q\n分類:\n答え", {{"Q", "", "答え"}}},
      {"only the first non-blank line can be a category",
       "## Q\n答え\n分類: 設定",
       {{"Q", "", "答え\n分類: 設定"}}},
      {"question without answer", "## 一\n\n\n## 二\n", {{"一", "", ""}, {"二", "", ""}}},
      {"a blank question drops its lines",
       "## 一\n答え\n##   \n消える\n## 三\n残る",
       {{"一", "", "答え"}, {"三", "", "残る"}}},
      {"trailing white space and blank lines go",
       "## Q\n\n  字下げ\n\n\n　\n",
       {{"Q", "", "  字下げ"}}},
      {"no question at all", "# 題だけ\n\n本文", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_md(c.text), c.expected);
  }
}

// The writer trims questions and answers, so the last answer loses its indent here although the
// parser would have kept it; the two agree only on trimmed text. A missing category and an empty
// one both leave the category line out.
TEST_F(Exchange, WriterProducesTheFileLayoutAndTheReaderGivesItBack) {
  const json items = {
      {{"question", " 索引はどこ？ "},
       {"category", "設定"},
       {"answer", "quarvel.db です。\n\n### 詳しく\n本文"}},
      {{"question", "分類なし"}, {"answer", ""}},
      {{"question", "最後"}, {"category", ""}, {"answer", "  字下げ\n```\ncode\n```\n\n"}}};
  const std::string md = to_md(items);
  EXPECT_EQ(md,
            "# FAQ（Kelmora）\n\n"
            "<!-- 「## 」で始まる行が質問です。その次の「分類:」の行は任意。\n"
            "     回答の中で見出しを使うときは ### 以下にしてください。 -->\n\n"
            "## 索引はどこ？\n分類: 設定\n\nquarvel.db です。\n\n### 詳しく\n本文\n\n"
            "## 分類なし\n\n"
            "## 最後\n\n字下げ\n```\ncode\n```\n");
  // The header mentions "## " and a category line, but none of its lines begins with "## " and it
  // stands before the first question, so the parser passes over it.
  EXPECT_EQ(parse_md(md),
            (Entries{{"索引はどこ？", "設定", "quarvel.db です。\n\n### 詳しく\n本文"},
                     {"分類なし", "", ""},
                     {"最後", "", "字下げ\n```\ncode\n```"}}));
  // The second argument replaces the default title, which is built from the configured program
  // name.
  EXPECT_TRUE(to_md(json::array(), "題").starts_with("# 題\n\n<!--"));
}

// Nothing is escaped when writing, so text that looks like the layout is read as layout. A
// question of two lines is written as "## 一行目" followed by "二行目", and the second line comes back
// as the start of the answer. An entry without a category whose answer begins with "category: x"
// comes back with category x and a shorter answer.
TEST(ToMd, DisagreementsWithTheReader) {
  const struct {
    std::string name;
    json item;
    MdEntry back;
  } cases[] = {
      {"a line break in a question",
       {{"question", "一行目\n二行目"}, {"answer", "答え"}},
       {"一行目", "", "二行目\n\n答え"}},
      {"an answer starting with a category line",
       {{"question", "Q"}, {"answer", "category: x\n本文"}},
       {"Q", "x", "本文"}},
      {"leading blanks of the answer",
       {{"question", "Q"}, {"answer", "\t 本文"}},
       {"Q", "", "本文"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json::array is spelled out because braces around a single json value can also be read as a
    // copy of that value instead of a list holding it.
    EXPECT_EQ(parse_md(to_md(json::array({c.item}))).front(), c.back);
  }
  // A heading line inside an answer ends that entry, so one entry written comes back as two.
  const Entries split =
      parse_md(to_md(json::array({{{"question", "Q"}, {"answer", "前\n## 途中\n後"}}})));
  EXPECT_EQ(split, (Entries{{"Q", "", "前"}, {"途中", "", "後"}}));
}

TEST_F(Exchange, ImportAddsSkipsOrOverwritesByExactQuestion) {
  add("既存", "古い答え", "古い分類");
  add("既存", "同じ質問の二つ目", "");
  const auto file = write(
      "in.md",
      "# t\n## 既存\n分類: 新しい分類\n\n新しい答え\n## 新規\n答え\n## 新規\n二度目\n## きぞん\n");
  // The file has four questions. 既存 is already stored and is skipped, the first 新規 is added, the
  // second 新規 now meets the one just added and is skipped, and きぞん is added because the same word
  // in kana is a different text. That makes 2 added and 2 skipped.
  const json first = import_md(file.string(), false);
  EXPECT_EQ(first, (json{{"ok", true},
                         {"path", file.string()},
                         {"added", 2},
                         {"updated", 0},
                         {"skipped", 2},
                         {"message", "2件を追加しました／2件は同じ質問があるので飛ばしました"}}));
  EXPECT_EQ(questions(), (std::vector<std::string>{"既存", "既存", "新規", "きぞん"}));
  // The repeated 新規 was skipped, so the answer of its first appearance stands.
  EXPECT_EQ(list_items("", "")["items"][2]["answer"], "答え");
  EXPECT_EQ(logged().back(), "[faq] 取り込み: 追加2 書き換え0 飛ばし2 （" + file.string() + "）");

  // With overwriting on, all four questions find a match, so nothing is added. 新規 is rewritten
  // twice and keeps the later answer, and a rewritten entry keeps its position.
  const json again = import_md(file.string(), true);
  EXPECT_EQ(again["message"], "0件を追加しました／4件を書き換えました");
  const json items = list_items("", "")["items"];
  EXPECT_EQ(items[0]["answer"], "新しい答え");
  EXPECT_EQ(items[0]["category"], "新しい分類");
  EXPECT_EQ(items[0]["sort"], 1);
  EXPECT_EQ(items[1]["answer"], "同じ質問の二つ目");  // only the lowest id is the match
  EXPECT_EQ(items[2]["answer"], "二度目");
  EXPECT_EQ(items.size(), 4u);
}

TEST_F(Exchange, ImportRefusalsLeaveTheStoreUnchanged) {
  add("ある");
  const auto no_questions = write("none.md", "# 題だけ\n\n## \n本文\n");
  // A readable file without questions is an error to the caller, not an import of zero entries.
  // The bare "## " line does not count as a question.
  EXPECT_EQ(import_md(no_questions.string(), false),
            (json{{"ok", false},
                  {"path", no_questions.string()},
                  {"message", "「## 」で始まる質問が見つかりませんでした"}}));
  const json missing = import_md((home() / "missing.md").string(), false);
  EXPECT_EQ(missing["ok"], false);
  // rfind with position 0 tests for a prefix. What follows it is the reason for the failure, whose
  // wording is left open.
  EXPECT_EQ(missing["message"].get<std::string>().rfind("読み込めません: ", 0), 0u)
      << missing.dump();
  EXPECT_EQ(import_md(home().string(), false)["ok"], false);
  // A file its owner may not read, where the system can make one (not for root, not on Windows).
  const auto locked = write("locked.md", "## Q\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (!std::ifstream(locked)) {
    EXPECT_EQ(import_md(locked.string(), false)["ok"], false);
  }
  // After all the refusals the one entry added at the start is still alone in the store.
  EXPECT_EQ(questions(), (std::vector<std::string>{"ある"}));
}

// Decoding has to come before the search for images: the second byte of 図 in code page 932 is an
// ASCII "}", so raw bytes could be mistaken for punctuation.
TEST_F(Exchange, ImportDecodesLegacyEncodingsAndAdoptsImagesBesideTheFile) {
  // "## 質問\r\n\r\n回答 ![図](pic.png)\r\n" in code page 932 with CR LF line ends.
  write("from/sjis.md", "## \x8E\xBF\x96\xE2\r\n\r\n\x89\xF1\x93\x9A ![\x90}](pic.png)\r\n");
  // The picture lies in "from", not in the image base folder, so the import has to carry it inside
  // the answer. Signature and tag are nine bytes, which encode without padding.
  write("from/pic.png", std::string("\x89PNG\r\n\x1a\nP", 9));  // a picture by its first bytes
  write("from/bom.md", "\xEF\xBB\xBF## BOM つき\n答え\n");
  EXPECT_EQ(import_md((home() / "from/sjis.md").string(), false)["added"], 1);
  EXPECT_EQ(import_md((home() / "from/bom.md").string(), false)["added"], 1);
  const json items = list_items("", "")["items"];
  EXPECT_EQ(items[0]["question"], "質問");
  EXPECT_EQ(items[0]["answer"], "回答 ![図](data:image/png;base64,iVBORw0KGgpQ)");
  EXPECT_EQ(items[1]["question"], "BOM つき");
}

TEST_F(Exchange, ExportWritesTheFilteredListAndReadsBackIntoAnEmptyStore) {
  // An empty selection is refused before anything is written, so no empty file is left behind.
  EXPECT_EQ(export_md((home() / "out.md").string(), "", ""),
            (json{{"ok", false}, {"message", "書き出す対象がありません"}}));
  EXPECT_FALSE(std::filesystem::exists(home() / "out.md"));
  write("img.png", std::string("\x89PNG\r\n\x1a\nI", 9));
  add("検索の書き方",
      "語を空白で区切ると AND です。\n\n![例](img.png) ![外](https://example.com/a.png)", "検索");
  add("分類なしの質問", "答え");
  add("別分類", "x", "設定");
  const auto out = home() / platform::os_path("書き出し/out.md");
  // export_md does not create missing folders, as ExportFailureSaysWhy shows, so the test has to.
  std::filesystem::create_directories(out.parent_path());
  const json r = export_md(out.string(), "", "");
  EXPECT_EQ(
      r,
      (json{
          {"ok", true}, {"path", out.string()}, {"count", 3}, {"message", "3件を書き出しました"}}));
  EXPECT_EQ(logged().back(), "[faq] 書き出し: 3件 " + out.string());
  const std::string text = testutil::read_file(out);
  EXPECT_TRUE(text.starts_with("# FAQ（Kelmora）\n\n<!-- 「## 」"));
  EXPECT_TRUE(text.ends_with("答え\n\n## 別分類\n分類: 設定\n\nx\n"));
  EXPECT_NE(text.find("![例](data:image/png;base64,iVBORw0KGgpJ) ![外](https://example.com/a.png)"),
            std::string::npos);

  const json filtered = export_md((home() / "filtered.md").string(), "", "設定");
  EXPECT_EQ(filtered["count"], 1);

  // Into a second, empty store: the same questions, categories and answers in the same order.
  const json before = list_items("", "")["items"];
  SetupArgs other;
  other.db_path = (home() / "other/faq.db").string();
  setup(other);
  EXPECT_EQ(import_md(out.string(), false)["added"], 3);
  const json after = list_items("", "")["items"];
  // Stops the test on a different size, because the loop indexes both lists.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i]["question"], before[i]["question"]);
    EXPECT_EQ(after[i]["category"], before[i]["category"]);
  }
  // This answer cannot be compared with the original: the export replaced the local reference with
  // a data URL, and the import stores it in that form. The web image keeps its address.
  EXPECT_EQ(after[0]["answer"],
            "語を空白で区切ると AND です。\n\n![例](data:image/png;base64,iVBORw0KGgpJ) "
            "![外](https://example.com/a.png)");
  EXPECT_EQ(after[1]["answer"], before[1]["answer"]);
}

TEST_F(Exchange, ExportFailureSaysWhy) {
  add("Q");
  const json r = export_md((home() / "no/such/folder/out.md").string(), "", "");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"].get<std::string>().rfind("書き出せません: ", 0), 0u) << r.dump();
}

TEST_F(Exchange, SeedRunsOnceIntoANewStore) {
  write("_internal/初期FAQ.md", "# 初期\n## 一\n分類: 基本\n\n答え一\n## 二\n答え二\n");
  EXPECT_EQ(seed_file(), home() / platform::os_path("_internal/初期FAQ.md"));
  // The return value is the number of entries taken from the seed file; 0 covers every case in
  // which nothing was added.
  EXPECT_EQ(seed_if_new(), 2);
  EXPECT_EQ(positions(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 2}}));
  EXPECT_EQ(logged().back(),
            "[faq] 初期FAQを取り込みました（2件）: " + (home() / "_internal" / platform::os_path("初期FAQ.md")).string());
  EXPECT_EQ(seed_if_new(), 0);
  delete_items(json{1, 2});
  EXPECT_EQ(seed_if_new(), 0);  // the flag, not the entries, says it happened
  EXPECT_EQ(list_items("", "")["total"], 0);
}

// A store that already has entries is left alone without being marked, so seeding can still happen
// once the entries are gone.
TEST_F(Exchange, StoreWithEntriesIsNotSeededUntilItIsEmpty) {
  write("初期FAQ.md", "## 種\n");
  add("利用者が先に書いた");
  EXPECT_EQ(seed_if_new(), 0);
  {
    // The inner block closes the statement and its connection before the delete, so an open read
    // cannot stand in the way of the writer.
    Database db = connect();
    Statement flag = db.prepare("SELECT COUNT(*) FROM faq_meta");
    ASSERT_TRUE(flag.step());
    EXPECT_EQ(flag.column_int(0), 0);
  }
  // A list with one id is built with json::array, since json{1} may be taken for the plain number
  // 1.
  delete_items(json::array({1}));
  EXPECT_EQ(seed_if_new(), 1);
  EXPECT_EQ(questions(), (std::vector<std::string>{"種"}));
}

TEST_F(Exchange, SeedCanBeSwitchedOffOrPointedElsewhere) {
  write("初期FAQ.md", "## 種\n");
  // The seed file exists in the program folder the whole time, so nullopt comes from the setting
  // and not from a missing file.
  for (const char* off : {"なし", "無し", "none", "None", "0"}) {
    SCOPED_TRACE(off);
    SetupArgs args;
    args.seed_path = off;
    setup(args);
    EXPECT_EQ(seed_file(), std::nullopt);
    EXPECT_EQ(seed_if_new(), 0);
  }
  SetupArgs args;
  // A configured path without a file does not fall back to the seed file in the program folder,
  // although one is there.
  args.seed_path = "~/no-such-seed.md";
  setup(args);
  EXPECT_EQ(seed_file(), std::nullopt);
  args.seed_path = (home() / platform::os_path("初期FAQ.md")).string();
  setup(args);
  EXPECT_EQ(seed_if_new(), 1);
}

// A readable seed file with no questions uses up the one seeding, so questions put into it later
// are not picked up.
TEST_F(Exchange, SeedFileWithoutEntriesStillMarksTheStoreSeeded) {
  write("初期FAQ.md", "# まだ何もない\n");
  EXPECT_EQ(seed_if_new(), 0);
  write("初期FAQ.md", "## 後から足した\n");
  EXPECT_EQ(seed_if_new(), 0);
  EXPECT_EQ(list_items("", "")["total"], 0);
}

TEST_F(Exchange, SeedThatCannotBeWrittenIsLoggedAndTriedAgainNextTime) {
  write("初期FAQ.md", "## 種\n");
  {
    // Another program holds the store's write lock for longer than the wait.
    Database other = connect();
    // Takes the write lock at once, with no change made. seed_if_new waits for it, gives up, logs
    // the error and returns 0 instead of throwing, so this step lasts as long as the store's lock
    // wait.
    other.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(seed_if_new(), 0);
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(logged().back().rfind("[faq] 初期FAQを読めませんでした: DatabaseError: ", 0), 0u)
      << logged().back();
  // The failed attempt left no flag behind, so the same call succeeds once the lock is gone.
  EXPECT_EQ(seed_if_new(), 1);
  EXPECT_EQ(questions(), (std::vector<std::string>{"種"}));
}

}  // namespace
}  // namespace quarvel::faq

// Search finds what the user sees: a phrase across a line break, the characters an HTML page shows
// for its references, and the look-alike characters of code page 932 typed in their JIS forms, in
// both index modes; an index written before is renewed from its own texts.
#include <gtest/gtest.h>

#include "extract/norm.h"
#include "index/database.h"
#include "search/search.h"
#include "testutil/index_fixture.h"

namespace quarvel::search {
namespace {

using json = nlohmann::json;

// A Shift_JIS (code page 932) file as Windows writes it: 議題～確認 A－B C∥D E―F ￠￡￢.
const std::string CP932_MEMO =
    "\x8b\x63\x91\xe8\x81\x60\x8a\x6d\x94\x46 A\x81\x7c" "B C\x81\x61" "D E\x81\x5c" "F \x81\x91\x81\x92\x81\xca\r\n";

class SeenText : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    write("docs/wrapped.txt", "the file\nsystem is\n  mounted\nビルドに\n必須のパッケージ\r\nについての\n\nドキュメント\n");
    write("docs/memo.txt", CP932_MEMO);
    write("docs/page.html",
          "<html><head><title>Event Loop &#8212; Python 3.11.2 documentation</title></head>\n<body>\n\n\n"
          "<div>\n\n<p>&ldquo;ミドル C&rdquo; AT&amp;T</p>\n\n\n</div></body></html>");
  }

  std::vector<std::string> found(const std::string& q) {
    const json r = search(q, {});
    EXPECT_TRUE(r["ok"]) << r.dump();
    std::vector<std::string> names;
    for (const json& item : r["items"]) names.push_back(item["name"]);
    return names;
  }
  std::vector<std::string> snippets(const std::string& q) {
    const json r = search(q, {});
    EXPECT_EQ(r["total"], 1) << q;
    return r["items"].empty() ? std::vector<std::string>{} : r["items"][0]["snippets"].get<std::vector<std::string>>();
  }
};

TEST_F(SeenText, EachShownTextIsFoundInBothModes) {
  const std::vector<std::string> wrapped = {"wrapped.txt"}, memo = {"memo.txt"}, page = {"page.html"}, none;
  const struct {
    std::string q;
    std::vector<std::string> names;
  } cases[] = {
      // Across line breaks: a blank between spaced words, nothing inside Japanese text, for
      // phrases, terms the index answers and terms shorter than it.
      {"\"file system\"", wrapped}, {"\"system is mounted\"", wrapped}, {"ビルドに必須", wrapped},
      {"に必", wrapped}, {"ジについて", wrapped}, {"ついてのドキュメント", wrapped}, {"\"le sy\"", wrapped},
      {"filesystem", none}, {"\"file  system\"", none}, {"ビルドに 必須", wrapped},
      // The look-alikes of code page 932, typed in their JIS forms or their own.
      {"議題〜確認", memo}, {"議題～確認", memo}, {"議題~確認", memo}, {"A−B", memo}, {"A－B", memo},
      {"C‖D", memo}, {"C∥D", memo}, {"E—F", memo}, {"E―F", memo}, {"¢£¬", memo}, {"￠￡￢", memo},
      // HTML as a browser shows it.
      {"AT&T", page}, {"\"Loop — Python\"", page}, {"“ミドル", page}, {"#8212", none}, {"amp", none},
      {"ldquo", none}};
  for (const char* mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    ini(std::string("index_mode = ") + mode + "\n");
    std::filesystem::remove(home() / "quarvel.db");
    run_index();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.q);
      EXPECT_EQ(found(c.q), c.names);
    }
    // Snippets read the stored text, a line break inside Japanese text joined as the match is.
    const std::vector<std::string> s = snippets("ビルドに必須");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].find("mounted ビルドに必須のパッケージについてのドキュメント"), std::string::npos) << s[0];
    EXPECT_NE(snippets("\"file system\"")[0].find("the file system is mounted"), std::string::npos);
  }
  // The stored text keeps its lines; it holds the look-alikes in their one form.
  const std::string body = one("SELECT body FROM docs d JOIN files f ON f.id = d.rowid WHERE f.name = 'wrapped.txt'");
  EXPECT_NE(body.find("ビルドに\n必須"), std::string::npos);
  EXPECT_EQ(one("SELECT body FROM docs d JOIN files f ON f.id = d.rowid WHERE f.name = 'memo.txt'"),
            "議題~確認 A-B C‖D E—F ¢£¬\n");
  const std::string html = one("SELECT body FROM docs d JOIN files f ON f.id = d.rowid WHERE f.name = 'page.html'");
  EXPECT_NE(html.find("Event Loop — Python"), std::string::npos);
  EXPECT_EQ(html.find("\n\n\n"), std::string::npos) << html;
}

// A PDF written by LibreOffice whose paragraphs wrap: every phrase of them is found, wherever the
// printed line ended.
TEST_F(SeenText, PhrasesOfWrappedPdfParagraphsAreFound) {
  std::filesystem::copy_file(std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/office/wrapped_ja.pdf",
                             home() / "docs/wrapped_ja.pdf");
  for (const char* mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    ini(std::string("index_mode = ") + mode + "\n");
    std::filesystem::remove(home() / "quarvel.db");
    run_index();
    const std::string table = std::string(mode) == "trigram" ? "docs" : "docs_store";
    const std::string body = one("SELECT body FROM " + table + " d JOIN files f ON f.id = d.rowid WHERE f.name = 'wrapped_ja.pdf'");
    // The lines as printed stay in the stored text.
    for (const char* wrap : {"必要が\nあります", "ディ\nレクトリ", "wherever\nthe"}) {
      EXPECT_NE(body.find(wrap), std::string::npos) << body;
    }
    for (const char* q : {"必要があります", "ディレクトリ", "\"phrase wherever the printed\"", "があ", "ディレ"}) {
      SCOPED_TRACE(q);
      EXPECT_EQ(found(q), std::vector<std::string>{"wrapped_ja.pdf"});
    }
    EXPECT_NE(snippets("ディレクトリ")[0].find("ドキュメントのディレクトリにインストール"), std::string::npos);
  }
}

// An index of the earlier form: texts with the look-alikes as read, tokens of the text as stored
// (no phrase across a line), no text_form in meta.
void make_earlier_form(Database& db, const std::string& mode) {
  if (mode == "trigram") {
    db.exec("CREATE VIRTUAL TABLE docs_old USING fts5(name, body, tokenize='trigram')");
    db.exec("INSERT INTO docs_old(rowid, name, body) SELECT rowid, name, replace(body, '~', '〜') FROM docs");
    db.exec("DROP TABLE docs");
    db.exec("ALTER TABLE docs_old RENAME TO docs");
  } else {
    db.exec("DROP TABLE docs_bi");
    db.exec("UPDATE docs_store SET body = replace(body, '~', '〜')");
    db.exec("CREATE VIRTUAL TABLE docs_bi USING fts5(body, name, content='docs_store', content_rowid='rowid', "
            "tokenize='quarvel_pairs triples')");
    db.exec("INSERT INTO docs_bi(docs_bi) VALUES ('rebuild')");
  }
  db.exec("DELETE FROM meta WHERE k = 'text_form'");
}

TEST_F(SeenText, AnIndexOfTheEarlierFormAnswersAsBeforeUntilTheNextRunRenewsItFromItsTexts) {
  for (const std::string mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    ini("index_mode = " + mode + "\n");
    std::filesystem::remove(home() / "quarvel.db");
    run_index();
    {
      Database d = db();
      make_earlier_form(d, mode);
    }
    const double read_at = indexed_at("memo.txt");
    EXPECT_EQ(found("議題〜確認"), std::vector<std::string>{"memo.txt"});
    EXPECT_EQ(found("ビルドに必須"), std::vector<std::string>{});

    const index::IndexStatus s = run_index();
    EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
    EXPECT_NE(log_text().find("の索引を新しい形にしました"), std::string::npos);
    EXPECT_EQ(indexed_at("memo.txt"), read_at) << "the files are not read again";
    EXPECT_EQ(one("SELECT v FROM meta WHERE k = 'text_form'"), std::to_string(index::TEXT_FORM));
    const std::string table = mode == "trigram" ? "docs" : "docs_store";
    EXPECT_NE(one("SELECT body FROM " + table + " WHERE body LIKE '議題%'").find("議題~確認"), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_next%'"), "0");
    const std::string fts = mode == "trigram" ? "docs" : "docs_bi";
    db().exec("INSERT INTO " + fts + "(" + fts + ") VALUES ('integrity-check')");
    for (const char* q : {"議題〜確認", "議題~確認", "ビルドに必須", "\"file system\"", "に必"}) {
      SCOPED_TRACE(q);
      EXPECT_EQ(found(q).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quarvel::search

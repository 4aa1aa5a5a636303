/*
 * Drives search() end to end and checks the JSON it returns: items and their order, totals,
 * snippets, messages and log lines. The usual order is to write files and settings, set file
 * times, call run_index and then search, because a search answers from the index and not from the
 * files. The empty-query test runs without an index, and the last two tests break the database on
 * purpose to separate failures reported in the answer from those thrown to the caller.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <map>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/paths.h"
#include "testutil/index_fixture.h"

namespace quarvel::search {
namespace {

using json = nlohmann::json;

class Search : public testutil::IndexFixture {
 protected:
  // The path is taken below docs, so "older.txt" here is the file that write() calls
  // "docs/older.txt". Call it before run_index, since ties are ordered by the time stored in the
  // index.
  void set_mtime(const std::string& relative, double seconds) {
    testutil::set_mtime(home() / "docs" / platform::os_path(relative), seconds);
  }
  // Keeps the order of the items, so comparing the result with a list checks the ranking as well
  // as the set of files.
  std::vector<std::string> names(const json& r) {
    std::vector<std::string> out;
    for (const json& item : r["items"]) out.push_back(item["name"]);
    return out;
  }
};

TEST_F(Search, AnEmptyQueryAnswersAtOnceWithoutOpeningTheIndex) {
  for (const char* q : {"", "  ", "OR AND", "\"\""}) {
    json r = search(q, SearchOptions{});
    EXPECT_EQ(r, json({{"ok", true}, {"items", json::array()}, {"total", 0}, {"terms", json::array()}, {"empty", true}}));
  }
  // No index was built in this test, so a database file here could only have come from search
  // opening one.
  EXPECT_FALSE(std::filesystem::exists(home() / "quarvel.db"));
}

// A sentence as a user pastes it: 97 words and 600 characters, taken as one query.
std::string pasted_sentence() {
  std::string q;
  // size() counts UTF-8 bytes, three for each kanji, so the loop stops at 594 bytes, which is 86
  // words and within the limit of 100.
  for (int i = 0; q.size() < 590; ++i) q += (i % 7 == 0 ? "報告 " : "word" + std::to_string(i) + " ");
  return q;
}

TEST_F(Search, QueriesAtTheLimitsAreAnsweredInBothModes) {
  write("docs/a.txt", pasted_sentence() + " 末尾");
  std::string longest;
  // With limits of 100 words and 1000 characters, the loop gives 50 times " 報告書" and 50 times "
  // ab", 350 characters in all. The 650 letters added next extend the final "ab", so both limits
  // are met exactly and the word count stays at 100.
  for (std::size_t i = 0; i < MAX_QUERY_TERMS; ++i) longest += (i % 2 ? " ab" : " 報告書");
  longest += std::string(MAX_QUERY_CHARS - count_chars(longest), 'z');  // the last term grows
  for (const char* mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    ini(std::string("index_mode = ") + mode + "\n");
    std::filesystem::remove(home() / "quarvel.db");
    run_index();
    json r = search(pasted_sentence(), SearchOptions{});
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["total"], 1);
    // The largest query the limits allow still goes through SQLite (deep AND chains, long
    // phrases) without a refusal.
    r = search(longest, SearchOptions{});
    EXPECT_TRUE(r["ok"]) << r.dump();
    // The minus takes the place of the leading blank, so the query keeps its length while its
    // first term becomes an exclusion.
    r = search("-" + longest.substr(1), SearchOptions{});
    EXPECT_TRUE(r["ok"]) << r.dump();
  }
}

TEST_F(Search, QueriesPastTheLimitsAreRefusedInJapaneseAtOnce) {
  write("docs/a.txt", "a");
  run_index();
  std::string many;
  // The same word 101 times is still refused, so the limit counts words as typed, before repeats
  // are merged. At 202 characters only the word limit can apply.
  for (int i = 0; i < 101; ++i) many += "w ";
  struct Case {
    std::string q, message;
  };
  const std::vector<Case> cases = {
      {std::string(1001, 'x'), "検索語が長すぎます（1001 文字）。1000 文字・100 語までにしてください"},
      {std::string(1000000, 'x'), "検索語が長すぎます（1000000 文字）。1000 文字・100 語までにしてください"},
      {many, "検索語が多すぎます（101 語）。1000 文字・100 語までにしてください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.substr(0, 20));
    EXPECT_EQ(search(c.q, SearchOptions{}), json({{"ok", false}, {"message", c.message}}));
  }
  // Nothing of these reached the log.
  EXPECT_EQ(log_text().find("xxxxxxxxxx"), std::string::npos);
}

TEST_F(Search, TheLogKeepsOnlyTheHeadOfAQuery) {
  write("docs/a.txt", "a");
  run_index();
  // 900 characters are within the query limit, so the search runs and logs its result; only the
  // logged text is cut.
  const std::string q(900, 'y');
  search(q, SearchOptions{});
  const std::string log = log_text();
  EXPECT_NE(log.find("[search] \"" + std::string(200, 'y') + "…（全 900 文字）\" → 0 件"), std::string::npos) << log;
}

TEST_F(Search, RanksByScoreWithNameWeightAndNewerFirstOnTies) {
  write("docs/plain.txt", "売上 売上 売上");           // 3
  write("docs/売上.txt", "nothing here");             // 20 from the name
  write("docs/older.txt", "売上 and 売上");           // 2, older
  write("docs/newer.txt", "売上 or 売上");            // 2, newer
  set_mtime("older.txt", 1600000000);
  set_mtime("newer.txt", 1700000000);
  run_index();
  json r = search("売上 売上", SearchOptions{});  // a repeated term counts once
  ASSERT_TRUE(r["ok"]);
  // The scores are 20, 3, 2 and 2, so one hit in a name outranks three in a body, and the later
  // file time decides between the last two.
  EXPECT_EQ(names(r), (std::vector<std::string>{"売上.txt", "plain.txt", "newer.txt", "older.txt"}));
  EXPECT_EQ(r["terms"], json({"売上"}));
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["limited"], false);
  EXPECT_EQ(r["warn"], "");
  // The name hit gives the opening of the body as its snippet.
  EXPECT_EQ(r["items"][0]["snippets"], json({"nothing here"}));
  EXPECT_EQ(r["items"][0]["folder"], docs());
  EXPECT_NE(log_text().find("[search] \"売上 売上\" → 4 件（"), std::string::npos);
}

TEST_F(Search, BrowseAndExclusionsListNewestFirst) {
  write("docs/a.txt", "alpha");
  write("docs/b.txt", "beta");
  write("docs/c.txt", "gamma");
  set_mtime("a.txt", 1500000000);
  set_mtime("b.txt", 1600000000);
  set_mtime("c.txt", 1700000000);
  run_index();
  SearchOptions browse;
  browse.browse = true;
  json all = search("", browse);
  EXPECT_EQ(names(all), (std::vector<std::string>{"c.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(all["items"][0]["snippets"], json({"gamma"}));
  // An exclusion alone counts as a query even without browse. It leaves no term to score, so the
  // default order comes down to newest first.
  EXPECT_EQ(names(search("-beta", SearchOptions{})), (std::vector<std::string>{"c.txt", "a.txt"}));
  SearchOptions by_name;
  by_name.sort = "name";
  EXPECT_EQ(names(search("-beta", by_name)), (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(Search, MoreHitsThanMaxResultsAreLimitedAndOnlyTheFirstPageHasSnippets) {
  ini("[search]\nmax_results = 50\npage_size = 20\n");
  for (int i = 0; i < 70; ++i) write("docs/f" + std::to_string(i) + ".txt", "共通の語");
  run_index();
  json r = search("共通", SearchOptions{});
  EXPECT_EQ(r["total"], 70);
  EXPECT_EQ(r["items"].size(), 50u);
  EXPECT_EQ(r["limited"], true);
  EXPECT_EQ(r["max_results"], 50);
  EXPECT_EQ(r["page_size"], 20);
  // Items past the first page lack the "snippets" key altogether, rather than holding an empty
  // list.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(r["items"][i].contains("snippets"), i < 20) << i;
}

// Long bodies are read from their head when it holds what the snippets are cut from, else whole;
// either way the snippets are those of the whole text.
TEST_F(Search, SnippetsOfLongBodiesAreThoseOfTheWholeText) {
  std::string early;
  for (int i = 0; i < 40; ++i) early += "ログの本文 " + std::to_string(i) + " にある語。\n";
  early += std::string(200000, 'x') + " 本文の最後\n";
  const std::string late = std::string(150000, 'y') + "\n最後にだけ本文\n";
  // Fewer occurrences than snippets look for, two early: the index's count says whether more
  // follow (the name's occurrence is not the body's).
  const std::string few = "本文その一、本文その二。" + std::string(150000, 'z') + "\n";
  const std::string more = "本文その一、本文その二。" + std::string(150000, 'z') + "\n遠くの本文\n";
  write("docs/early.txt", early);
  write("docs/late.txt", late);
  write("docs/few.txt", few);
  write("docs/本文メモ.txt", more);
  run_index();
  const json r = search("本文", SearchOptions{});
  ASSERT_EQ(r["total"], 4);
  std::map<std::string, json> snippets;
  for (const json& item : r["items"]) snippets[item["name"]] = item["snippets"];
  EXPECT_EQ(snippets["early.txt"], json(make_snippets(early, {"本文"}, 3, 90)));
  EXPECT_EQ(snippets["late.txt"], json(make_snippets(late, {"本文"}, 3, 90)));
  EXPECT_EQ(snippets["late.txt"].size(), 1u);
  EXPECT_EQ(snippets["few.txt"], json(make_snippets(few, {"本文"}, 3, 90)));
  EXPECT_EQ(snippets["本文メモ.txt"], json(make_snippets(more, {"本文"}, 3, 90)));
  // The two early occurrences are six characters apart and share one snippet, so the second
  // snippet proves that the text after the 150000 letters was read.
  EXPECT_EQ(snippets["本文メモ.txt"].size(), 2u);
}

TEST_F(Search, FiltersByKindFolderAndPath) {
  write("docs/sub/report_2024.txt", "共通");
  // If "_" acted as a LIKE wildcard, "_2024" would also match the "t2024" in this name and the
  // first filter would find two files.
  write("docs/report2024.md", "共通");
  write("other/x.txt", "共通");
  ini("", {docs(), (home() / "other").string()});
  run_index();
  SearchOptions o;
  o.path_filter = "_2024";  // "_" matches itself only
  EXPECT_EQ(names(search("共通", o)), std::vector<std::string>{"report_2024.txt"});
  o = {};
  o.root = (home() / "other").string();
  EXPECT_EQ(names(search("共通", o)), std::vector<std::string>{"x.txt"});
  o = {};
  o.kinds = {"pdf"};
  EXPECT_EQ(search("共通", o)["total"], 0);
}

TEST_F(Search, OperationalDatabaseFailuresGiveTheFailureShape) {
  write("docs/a.txt", "alpha");
  // The table keeps its name but is now an ordinary one, so SQLite reads the docs_bi before MATCH
  // as a column, which explains the expected message.
  run_index();
  // A docs_bi that is no full-text table: the database refuses the query.
  db().exec("DROP TABLE docs_bi; CREATE TABLE docs_bi (tok TEXT)");
  json r = search("alpha", SearchOptions{});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "検索できませんでした: no such column: docs_bi");
}

TEST_F(Search, ADamagedIndexIsPassedToTheCaller) {
  // The file holds no SQLite header, so the database itself is unreadable. That is thrown as
  // DatabaseError, whereas a refused query comes back as an answer with "ok" false.
  write("quarvel.db", std::string(4096, 'z'));
  EXPECT_THROW(search("alpha", SearchOptions{}), DatabaseError);
}

}  // namespace
}  // namespace quarvel::search

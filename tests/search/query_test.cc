#include "search/query.h"

#include <gtest/gtest.h>

#include <optional>

#include "index/bi_tokens.h"

namespace quarvel::search {
namespace {

using Groups = std::vector<std::vector<std::string>>;
using Terms = std::vector<std::string>;

TEST(ParseQuery, FollowsTheQueryLanguage) {
  struct Case {
    std::string q;
    Groups groups;
    Terms neg;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"   ", {}, {}},
      {"売上 報告", {{"売上", "報告"}}, {}},
      {"売上 OR 報告", {{"売上"}, {"報告"}}, {}},
      {"売上 or 報告", {{"売上"}, {"報告"}}, {}},
      {"売上 | 報告", {{"売上"}, {"報告"}}, {}},
      {"売上 AND 報告", {{"売上", "報告"}}, {}},
      {"\"annual report\" 2024", {{"annual report", "2024"}}, {}},
      {"\"OR\"", {{"OR"}}, {}},
      {"売上 -下書き", {{"売上"}}, {"下書き"}},
      {"売上 NOT 下書き", {{"売上"}}, {"下書き"}},
      {"売上 not \"old draft\"", {{"売上"}}, {"old draft"}},
      {"-\"old draft\"", {{"draft\""}}, {"\"old"}},
      {"-", {{"-"}}, {}},
      {"--x", {}, {"-x"}},
      {"OR a", {{"a"}}, {}},
      {"a OR", {{"a"}}, {}},
      {"a OR OR b", {{"a"}, {"b"}}, {}},
      {"NOT OR a", {}, {"a"}},
      {"NOT -a b", {}, {"a", "b"}},
      {"-a -b", {}, {"a", "b"}},
      {"\"\" \"  \" x", {{"x"}}, {}},
      {"NOT \"\" x", {}, {"x"}},  // an empty phrase leaves the pending NOT for the next term
      {"x NOT", {{"x"}}, {}},
      {"ＡＢＣ　ｏｒ　ｄｅｆ", {{"ABC"}, {"def"}}, {}},
      {"＂ａ　ｂ＂", {{"a b"}}, {}},
      {"－ｘ ｙ", {{"y"}}, {"x"}},
      {"a\"b", {{"a\"b"}}, {}},
      {"\"unclosed phrase", {{"\"unclosed", "phrase"}}, {}},
      {"ｶﾀｶﾅ", {{"カタカナ"}}, {}},
      {"AND OR NOT", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    ParsedQuery p = parse_query(c.q);
    EXPECT_EQ(p.groups, c.groups);
    EXPECT_EQ(p.neg, c.neg);
  }
}

// Signs that look like query syntax but are none are searched for as characters, and the answer
// says so instead of a silent 0.
TEST(LiteralNote, NamesTheSignsSearchedForAsCharacters) {
  struct Case {
    std::string q;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"売上 \"annual report\" -draft OR x", ""},
      {"\"unclosed phrase", "「\"」は文字としてそのまま探しました（\" が閉じていません）"},
      {"(売上 OR 報告) 2024", "「(」「)」は文字としてそのまま探しました（かっこで語をまとめる書き方はありません）"},
      {"*", "「*」は文字としてそのまま探しました（* を付けなくても語の一部で当たります）"},
      {"報告* -\"下書き", "「*」「\"」は文字としてそのまま探しました（\" が閉じていません。* を付けなくても語の一部で当たります）"},
      {"（全角）", "「(」「)」は文字としてそのまま探しました（かっこで語をまとめる書き方はありません）"},
      // Inside a closed phrase the signs are what the user quoted: nothing to say.
      {"\"C++ (2020) *\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(literal_note(parse_query(c.q)), c.note);
  }
}

TEST(Like, EscapesItsSpecialCharacters) {
  EXPECT_EQ(like("abc"), "%abc%");
  EXPECT_EQ(like("5%_a\\b"), "%5\\%\\_a\\\\b%");
}

TEST(TermSql, ChoosesTheIndexOrTheScanByLength) {
  struct Case {
    std::string term, mode, sql;
    std::vector<Value> values;
  };
  const std::vector<Case> cases = {
      {"報告書", "trigram", "f.id IN (SELECT rowid FROM docs WHERE docs MATCH ?)", {"\"報告書\""}},
      {"a\"b", "trigram", "f.id IN (SELECT rowid FROM docs WHERE docs MATCH ?)", {"\"a\"\"b\""}},
      {"報告", "trigram",
       "f.id IN (SELECT rowid FROM docs WHERE holds(body, ?) OR holds(name, ?))",
       {"報告", "報告"}},
      {"報告", "bigram", "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)", {"\"報告\""}},
      {"a\"b", "bigram", "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)", {"\"a\"\"b\""}},
      // Two ASCII characters at the end that no triple covers: a document may hold a triple there.
      {"ab", "bigram", "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)", {"\"ab\"*"}},
      {"報告Ab", "bigram", "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)", {"\"報告Ab\"*"}},
      {"報告abc", "bigram", "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)", {"\"報告abc\""}},
      {"ab報告", "bigram", "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)", {"\"ab報告\""}},
      {"%", "bigram",
       "f.id IN (SELECT rowid FROM docs_store WHERE holds(body, ?) OR holds(name, ?))",
       {"%", "%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term + " " + c.mode);
    auto [sql, values] = term_sql(c.term, c.mode);
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(values, c.values);
  }
  // An index written before the pair tokenizer holds the pairs as text and is asked in that form.
  auto [sql, values] = term_sql("報告", "bigram", {.pair_form = index::PairForm::stored});
  EXPECT_EQ(sql, "f.id IN (SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?)");
  EXPECT_EQ(values, std::vector<Value>{"\"x5831y544a\""});
  // An index of pairs only has a pair at every position: no prefix.
  EXPECT_EQ(term_sql("ab", "bigram", {.pair_form = index::PairForm::pairs}).second, std::vector<Value>{"\"ab\""});
  // A term a search has already matched is read from its table.
  const std::map<std::string, std::string> matched = {{"報告", "term_0"}};
  EXPECT_EQ(term_sql("報告", "bigram", {.matched = &matched}).first, "f.id IN (SELECT id FROM temp.term_0)");
  EXPECT_EQ(term_sql("他", "bigram", {.matched = &matched}).second.size(), 2u);
  EXPECT_EQ(min_len("trigram"), 3u);
  EXPECT_EQ(min_len("bigram"), 2u);
  EXPECT_EQ(min_len("anything"), 2u);
}

TEST(IndexTiles, KeepTheTokensThatHoldEveryCharacter) {
  struct Case {
    std::string term;
    std::optional<std::string> match;
    std::vector<std::size_t> at;
  };
  const std::vector<Case> cases = {
      {"kernel", "\"ker\" AND \"nel\"", {0, 3}},
      {"mutex", "\"mut\" AND \"tex\"", {0, 2}},
      {"file system", "\"fil\" AND \"e s\" AND \"yst\" AND \"tem\"", {0, 3, 6, 8}},
      {"ディレクトリ", "\"ディ\" AND \"レク\" AND \"トリ\"", {0, 2, 4}},
      {"本abcd", "\"本a\" AND \"bcd\"", {0, 2}},
      // The last two ASCII characters no triple covers: a document may hold a triple there.
      {"日本語ab", "\"日本\" AND \"語a\" AND \"ab\"*", {0, 2, 3}},
      {"a\"bcde", "\"a\"\"b\" AND \"cde\"", {0, 3}},
      // Nothing to leave out: the phrase itself.
      {"abcd", std::nullopt, {}},
      {"設定", std::nullopt, {}},
      {"あいう", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    const std::optional<Tiles> tiles = index_tiles(c.term, "bigram", index::PairForm::triples);
    ASSERT_EQ(tiles.has_value(), c.match.has_value());
    if (!tiles) continue;
    EXPECT_EQ(tiles->match, *c.match);
    EXPECT_EQ(tiles->at, c.at);
  }
  // Only the current form of the bigram index has one token of two or three characters at each place.
  EXPECT_FALSE(index_tiles("kernel", "trigram", index::PairForm::triples));
  EXPECT_FALSE(index_tiles("kernel", "bigram", index::PairForm::pairs));
}

TEST(BuildWhere, JoinsGroupsExclusionsAndFiltersInOrder) {
  SearchOptions opts;
  opts.kinds = {"pdf", "nonsense", "text"};
  opts.period = "7d";
  opts.root = "/home/u/docs";
  opts.path_filter = "  2024_  ";
  Clause c = build_where({{"abc", "def"}, {"ghi"}}, {"xyz"}, opts, "trigram");
  const std::string m = "f.id IN (SELECT rowid FROM docs WHERE docs MATCH ?)";
  EXPECT_EQ(c.sql, " WHERE ((" + m + " AND " + m + ") OR (" + m + ")) AND NOT " + m +
                       " AND f.kind IN (?,?) AND f.mtime >= ? AND f.root = ? AND f.path LIKE ? ESCAPE '\\'");
  ASSERT_EQ(c.values.size(), 9u);
  EXPECT_EQ(c.values[0], Value("\"abc\""));
  EXPECT_EQ(c.values[3], Value("\"xyz\""));
  EXPECT_EQ(c.values[4], Value("pdf"));
  EXPECT_EQ(c.values[5], Value("text"));
  EXPECT_NEAR(std::get<double>(c.values[6]), std::time(nullptr) - 7 * 86400.0, 5);
  EXPECT_EQ(c.values[7], Value("/home/u/docs"));
  EXPECT_EQ(c.values[8], Value("%2024\\_%"));
}

TEST(BuildWhere, OptionsOutsideTheTablesSetNoLimit) {
  SearchOptions opts;
  opts.kinds = {"nonsense"};
  opts.period = "2d";
  opts.path_filter = "   ";
  Clause c = build_where({}, {}, opts, "bigram");
  EXPECT_EQ(c.sql, "");
  EXPECT_TRUE(c.values.empty());
}

TEST(SearchOptions, MissingOrMistypedFieldsMeanDefaults) {
  SearchOptions o = options_from_json(nlohmann::json::parse(
      R"({"sort": 5, "browse": "yes", "kinds": ["pdf", 3], "period": "", "root": null})"));
  EXPECT_EQ(o.sort, "score");
  EXPECT_FALSE(o.browse);
  EXPECT_EQ(o.kinds, std::vector<std::string>{"pdf"});
  EXPECT_EQ(o.period, "all");
  EXPECT_EQ(o.root, "");
  EXPECT_EQ(options_from_json(nullptr).sort, "score");
  EXPECT_EQ(sort_sql("size_desc"), "f.size DESC");
  EXPECT_EQ(sort_sql("DROP TABLE files"), "f.mtime DESC");
}

}  // namespace
}  // namespace quarvel::search

#include <gtest/gtest.h>

#include <regex>

#include "search/search.h"

namespace quarvel::search {
namespace {

using Snips = std::vector<std::string>;

TEST(MakeSnippets, CutsWindowsAroundHits) {
  const std::string pad60(60, 'x');
  struct Case {
    std::string name, body;
    std::vector<std::string> terms;
    std::int64_t count, width;
    Snips expected;
  };
  const std::vector<Case> cases = {
      {"empty body", "", {"a"}, 3, 30, {}},
      {"no hit: the head, whitespace folded, no ellipsis", "  first\n\n line  and more text", {"zzz"}, 3, 30,
       {"first line and more text"}},
      {"no hit, blank body", " \n ", {"zzz"}, 3, 30, {}},
      {"hit at the start: no leading ellipsis", "hit " + pad60 + pad60, {"hit"}, 3, 30,
       {"hit " + std::string(29, 'x') + "…"}},
      {"hit near the end: no trailing ellipsis", pad60 + "hit end", {"HIT"}, 3, 30,
       {"…" + std::string(10, 'x') + "hit end"}},
      {"case folded for finding, original kept", pad60 + "Needle" + pad60, {"needle"}, 1, 30,
       {"…" + std::string(10, 'x') + "Needle" + std::string(30, 'x') + "…"}},
      {"a Japanese term, not the text ending in the same byte before it", "ディレクトオ" + pad60 + "ディレクトリ" + pad60,
       {"ディレクトリ"}, 1, 30, {"…" + std::string(10, 'x') + "ディレクトリ" + std::string(30, 'x') + "…"}},
      {"a character whose folding changes its length", "İİ report" + pad60, {"REPORT"}, 1, 30,
       {"İİ report" + std::string(30, 'x') + "…"}},
      {"same following text yields one snippet", "Alpha, beta. " + pad60 + "alpha  beta; " + pad60,
       {"alpha"}, 3, 30, {"Alpha, beta. " + std::string(22, 'x') + "…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_snippets(c.body, c.terms, c.count, c.width), c.expected);
  }
}

// Long bodies are folded only as far as the first occurrences need; the answer must be the one the
// whole text gives, also when a term shows first far in or has an occurrence across where the
// folding would first stop.
TEST(MakeSnippets, LongBodiesGiveWhatTheirWholeTextGives) {
  const std::string y(2000, 'y');
  std::string repeated;
  for (int i = 0; i < 29; ++i) repeated += "kernel" + y;
  repeated += std::string(65533 - repeated.size(), 'y');  // the 30th "kernel" spans byte 65536
  const std::string alpha_then_omega = [] {
    std::string b;
    for (int i = 0; i < 40; ++i) b += "Alpha ";
    return b + std::string(100000, 'z') + "Omega" + std::string(200, 'z');
  }();
  // The first "alpha" windows all read the same; "omega" comes once, 100,000 characters in.
  EXPECT_EQ(make_snippets(alpha_then_omega, {"alpha", "omega"}, 3, 30),
            (Snips{"Alpha Alpha Alpha Alpha Alpha Alpha…", "…" + std::string(10, 'z') + "Omega" + std::string(30, 'z') + "…"}));
  // 29 windows alike, then the one different window across the first stop.
  EXPECT_EQ(make_snippets(repeated + "kernel panic " + std::string(100, 'y'), {"Kernel"}, 3, 30),
            (Snips{"kernel" + std::string(30, 'y') + "…",
                   "…" + std::string(10, 'y') + "kernel panic " + std::string(23, 'y') + "…"}));
}

// Snippets made from the head of a body must be the whole body's whenever they are made at all:
// checked for every cut of a few bodies, and they must be made when the head holds enough.
TEST(SnippetsFromHead, AreTheWholeBodysOrNothing) {
  std::string early;  // 40 occurrences near the start, then much else
  for (int i = 0; i < 40; ++i) early += "The Kernel " + std::to_string(i) + " ディレクトリ。 ";
  early += std::string(3000, 'x') + " kernel ディレクトリ at the end";
  std::string late = std::string(2000, 'y') + " kernel";  // the one occurrence at the end
  const std::string few = "Kernel, kernel and ディレクトリ. " + std::string(2000, 'x') + " the end";
  std::string folded;  // a letter whose lower case is shorter: positions move
  for (int i = 0; i < 35; ++i) folded += "İstanbul KERNEL ";
  folded += std::string(500, 'z');
  struct Case {
    std::string name, body;
    std::vector<std::string> terms;
    bool head_suffices;  // some head shorter than the body holds enough
    InBody in_body = {};
  };
  const std::vector<Case> cases = {
      {"early", early, {"kernel"}, true},
      {"early, two terms", early, {"kernel", "ディレクトリ"}, true},
      {"early, a term that never occurs", early, {"kernel", "absent"}, false},
      {"late", late, {"kernel"}, false},
      {"folding changes lengths", folded, {"kernel"}, true},
      {"folding changes lengths, the changed letter", folded, {"istanbul"}, true},
      // Fewer occurrences than snippets look for: enough where the body's count is known.
      {"few", few, {"kernel", "ディレクトリ"}, false},
      {"few, counts known", few, {"kernel", "ディレクトリ"}, true, {2, 1}},
      {"few, one count known", few, {"kernel", "ディレクトリ"}, false, {2, std::nullopt}},
      {"a term known to be absent", few, {"kernel", "absent"}, true, {2, 0}},
      {"late, count known", late, {"kernel"}, false, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snips whole = make_snippets(c.body, c.terms, 3, 30);
    std::size_t made = 0;
    for (std::size_t cut = 0; cut < c.body.size(); ++cut) {
      if ((static_cast<unsigned char>(c.body[cut]) & 0xC0) == 0x80) continue;
      const auto head =
          snippets_from_head(std::string_view(c.body).substr(0, cut), c.body.size(), c.terms, 3, 30, c.in_body);
      if (!head) continue;
      ++made;
      ASSERT_EQ(*head, whole) << "cut at " << cut;
    }
    EXPECT_EQ(made > 0, c.head_suffices);
    EXPECT_EQ(snippets_from_head(c.body, c.body.size(), c.terms, 3, 30, c.in_body), whole);
  }
}

TEST(MakeSnippets, WindowsNeverOverlapAreCountedAndInOrder) {
  std::string body;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    body += "段落" + n + "には検索語があります（" + n + "）。" + std::string(30, ' ') + "\n";
  }
  Snips s = make_snippets(body, {"検索語", "段落3"}, 4, 30);
  ASSERT_EQ(s.size(), 4u);
  // Each window shows its paragraph's number; the windows come in body order, each once.
  std::vector<int> paragraphs;
  for (const std::string& snip : s) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(snip, m, std::regex("段落(\\d+)"))) << snip;
    paragraphs.push_back(std::stoi(m[1]));
  }
  EXPECT_EQ(paragraphs, (std::vector<int>{0, 1, 2, 3}));
}

TEST(MakeSnippets, RepeatedTextGivesOneSnippet) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "ab ";
  EXPECT_EQ(make_snippets(body, {"ab"}, 3, 30).size(), 1u);
}

TEST(Score, CountsBodyOnceAndNameTwentyTimes) {
  EXPECT_EQ(score("report.txt", "a report and a Report", {"report"}), 2 + 20);
  EXPECT_EQ(score("", "aaaa", {"aa"}), 2);  // non-overlapping
  EXPECT_EQ(score("ÄPFEL", "äpfel", {"äpfel"}), 1 + 20);
  EXPECT_EQ(score("x", "y", {}), 0);
}

// A term ending in a multi-byte character is found by its last byte: text whose characters end in
// the same byte ("オ", "な" and "リ" all end in 0xAA) but differ before it must not count.
TEST(Score, JapaneseTermsAreFoundByWholeCharacters) {
  struct Case {
    std::string name, body, term;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"same last byte, other characters", "ディレクトオ ディレクトな ディレクトリ", "ディレクトリ", 1},
      {"at the very start and end", "ディレクトリとディレクトリ", "ディレクトリ", 2},
      {"non-overlapping repeats", "リリリリリ", "リリ", 2},
      {"one character", "設定を設定", "定", 2},
      {"ends in ASCII", "ファイルsystem ファイル system", "ファイルsystem", 1},
      {"longer than the body", "リ", "リリ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(score("", c.body, {c.term}), c.expected) << c.name;
}

TEST(HitTerms, DropsLaterRepeatsInAnyCase) {
  EXPECT_EQ(hit_terms({{"Report", "x"}, {"REPORT", "y", "x"}}),
            (std::vector<std::string>{"Report", "x", "y"}));
}

TEST(SlowWarning, NamesShortTermsOnlyWhenSlowAndFound) {
  EXPECT_EQ(slow_warning({"売上", "報告書"}, {"案"}, "trigram", 5, 3001),
            "2 文字以下の語（売上、案）は索引が効かないので時間がかかります。3 文字以上にすると速くなります");
  EXPECT_EQ(slow_warning({"a"}, {}, "bigram", 1, 4000),
            "1 文字以下の語（a）は索引が効かないので時間がかかります。2 文字以上にすると速くなります");
  EXPECT_EQ(slow_warning({"売上"}, {}, "trigram", 0, 9000), "");
  EXPECT_EQ(slow_warning({"売上"}, {}, "trigram", 5, 3000), "");
  EXPECT_EQ(slow_warning({"報告書"}, {}, "trigram", 5, 9000), "");
}

}  // namespace
}  // namespace quarvel::search

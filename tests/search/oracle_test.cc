// Search checked against a brute-force scan of the stored names and bodies under the same matching
// rules: many generated queries (words and phrases cut from the indexed texts, Japanese and ASCII,
// 1 to 6 characters, with OR, NOT and filters), in both index modes.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <zlib.h>

#include <map>
#include <random>
#include <set>

#include "common/unicode.h"
#include "extract/norm.h"
#include "index/database.h"
#include "search/search.h"
#include "testutil/index_fixture.h"

namespace quarvel::search {
namespace {

struct Doc {
  std::int64_t id;
  std::u32string name, body;  // as stored (normalised), then in the matching form
  std::string name8, body8;    // the same in UTF-8
  std::string kind, path;
  double mtime = 0;
  // Folded once: all letters (the full-text index), ASCII letters only (the scanning form).
  std::u32string name_folded, body_folded, name_ascii, body_ascii;
  std::vector<std::size_t> joins;  // where the body's line breaks stood in its matching form
};

char32_t fold_all(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t fold_ascii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::u32string folded(std::u32string s, char32_t (*fold)(char32_t)) {
  for (char32_t& c : s) c = fold(c);
  return s;
}

std::u32string u32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r'; }

// A line break is layout: every run of blanks that holds a line feed is one blank, or nothing
// between two characters of Japanese or Chinese text. `joins` gets the places in the result where
// such a run stood.
std::u32string lines_joined(const std::u32string& s, std::vector<std::size_t>* joins = nullptr) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    if (!blank(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    bool feed = false;
    for (; end < s.size() && blank(s[end]); ++end) feed = feed || s[end] == U'\n';
    if (!feed) {
      out.append(s, i, end - i);
    } else {
      if (joins) joins->push_back(out.size());
      if (!(i > 0 && end < s.size() && extract::cjk_char(s[i - 1]) && extract::cjk_char(s[end]))) out += U' ';
    }
    i = end;
  }
  return out;
}

// The matching rules: the full-text index folds letter case (one character to one), the scanning
// form folds ASCII letters only; a term is looked for in the name and in the body, never across.
bool contains(const Doc& d, const std::u32string& term, std::size_t min_len) {
  if (term.size() >= min_len) {
    const std::u32string t = folded(term, fold_all);
    return d.name_folded.find(t) != std::u32string::npos || d.body_folded.find(t) != std::u32string::npos;
  }
  const std::u32string t = folded(term, fold_ascii);
  return d.name_ascii.find(t) != std::u32string::npos || d.body_ascii.find(t) != std::u32string::npos;
}

std::set<std::int64_t> oracle(const std::vector<Doc>& docs, const ParsedQuery& q, const SearchOptions& o,
                              std::size_t min_len) {
  std::set<std::int64_t> ids;
  if (q.groups.empty() && q.neg.empty() && !o.browse) return ids;  // the empty query finds nothing
  for (const Doc& d : docs) {
    bool any = q.groups.empty();
    for (const auto& g : q.groups) {
      bool all = true;
      for (const std::string& t : g) all = all && contains(d, u32(t), min_len);
      any = any || all;
    }
    for (const std::string& t : q.neg) any = any && !contains(d, u32(t), min_len);
    if (!o.kinds.empty() && std::find(o.kinds.begin(), o.kinds.end(), d.kind) == o.kinds.end()) any = false;
    if (!o.path_filter.empty() && d.path.find(o.path_filter) == std::string::npos) any = false;
    if (any) ids.insert(d.id);
  }
  return ids;
}

class Oracle : public testutil::IndexFixture {
 protected:
  // Japanese prose from the Japanese manual pages and ASCII from this repository's sources, in
  // .txt, .md and .html files under a few folders, some with Japanese names.
  void make_corpus() {
    std::vector<std::filesystem::path> pages;
    for (auto& e : std::filesystem::recursive_directory_iterator("/usr/share/man/ja/man1")) pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());
    int n = 0;
    for (std::size_t i = 0; i < pages.size() && n < 120; i += 3, ++n) {
      gzFile f = gzopen(pages[i].string().c_str(), "rb");
      std::string text;
      char buf[65536];
      int got;
      while ((got = gzread(f, buf, sizeof buf)) > 0) text.append(buf, got);
      gzclose(f);
      text = text.substr(0, 6000);
      const std::string dir = "docs/d" + std::to_string(n % 5) + "/";
      const char* ext = n % 3 == 0 ? ".md" : ".txt";
      write(dir + (n % 4 == 0 ? "文書" : "page") + std::to_string(n) + ext, text);
    }
    int m = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(KELMORA_SOURCE_DIR) / "src")) {
      if (e.path().extension() != ".cc" || m >= 40) continue;
      write("docs/src/" + e.path().stem().string() + "_" + std::to_string(m++) + ".txt",
            testutil::read_file(e.path()).substr(0, 5000));
    }
  }

  std::vector<Doc> stored(const std::string& body_table) {
    std::vector<Doc> docs;
    Database d = db();
    Statement st = d.prepare("SELECT f.id, b.name, b.body, f.kind, f.path, f.mtime FROM files f JOIN " +
                             body_table + " b ON b.rowid = f.id");
    while (st.step()) {
      Doc doc{st.column_int(0), u32(st.column_text(1)), u32(st.column_text(2)), st.column_text(1),
              st.column_text(2), st.column_text(3), st.column_text(4), st.column_double(5), {}, {}, {}, {}, {}};
      doc.name = lines_joined(doc.name);
      doc.body = lines_joined(doc.body, &doc.joins);
      doc.name_folded = folded(doc.name, fold_all);
      doc.body_folded = folded(doc.body, fold_all);
      doc.name_ascii = folded(doc.name, fold_ascii);
      doc.body_ascii = folded(doc.body, fold_ascii);
      docs.push_back(std::move(doc));
    }
    return docs;
  }
};

// A term cut from a stored text: 1 to 6 characters without blanks, quotes or a leading minus.
std::string cut_term(std::mt19937& rng, const std::vector<Doc>& docs, bool from_name = false) {
  for (;;) {
    const Doc& d = docs[rng() % docs.size()];
    const std::u32string& text = from_name ? d.name : d.body;
    if (text.empty()) continue;
    std::size_t len = 1 + rng() % 6;
    std::size_t at = rng() % text.size();
    std::u32string t = text.substr(at, len);
    if (t.find_first_of(U" \t\n\r\f\v\"\u3000") != std::u32string::npos || t[0] == U'-' || t[0] == U'|') continue;
    std::string s = utf8(t);
    std::string up = s;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up == "OR" || up == "AND" || up == "NOT") continue;
    // Mix the letter case of ASCII terms, which every form must ignore.
    if (rng() % 3 == 0) s = up;
    return s;
  }
}

// A term or phrase of 2 to 6 characters of a body's matching form that spans one of its line
// breaks, quoted when it holds a blank.
std::string cut_across_line(std::mt19937& rng, const std::vector<Doc>& docs) {
  for (;;) {
    const Doc& d = docs[rng() % docs.size()];
    if (d.joins.empty()) continue;
    const std::size_t at = d.joins[rng() % d.joins.size()];
    const std::size_t before = 1 + rng() % 3, after = 1 + rng() % 3;
    if (at < before || at + after > d.body.size()) continue;
    std::u32string t = d.body.substr(at - before, before + after);
    if (t.find_first_of(U"\"\t\n\r\f\v\u3000") != std::u32string::npos || t.front() == U' ' || t.back() == U' ' ||
        t[0] == U'-' || t[0] == U'|' || t.find(U"  ") != std::u32string::npos) {
      continue;
    }
    const std::string s = utf8(t);
    if (t.find(U' ') != std::u32string::npos) return "\"" + s + "\"";
    std::string up = s;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up == "OR" || up == "AND" || up == "NOT") continue;
    return s;
  }
}

// The ranking score by the rule: non-overlapping occurrences of each folded term in the folded
// matching form of the body, and 20 times those in the name's.
std::int64_t rule_score(const Doc& d, const std::vector<std::u32string>& lowered) {
  auto count = [](const std::u32string& text, const std::u32string& t) {
    std::int64_t n = 0;
    if (t.empty()) return n;
    for (std::size_t at = text.find(t); at != std::u32string::npos; at = text.find(t, at + t.size())) ++n;
    return n;
  };
  std::int64_t total = 0;
  for (const std::u32string& t : lowered) total += count(d.body_folded, t) + 20 * count(d.name_folded, t);
  return total;
}

TEST_F(Oracle, SearchAgreesWithABruteForceScanInBothModes) {
  make_corpus();
  write_ini("[index]\nindex_mode = bigram\n[search]\nmax_results = 20000\n[folders]\n01 = " + docs() + "\n");
  for (std::string mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    write_ini("[index]\nindex_mode = " + mode + "\n[search]\nmax_results = 20000\n[folders]\n01 = " + docs() + "\n");
    run_index();
    const std::vector<Doc> docs_ = stored(mode == "trigram" ? "docs" : "docs_store");
    ASSERT_GT(docs_.size(), 120u);
    std::mt19937 rng(mode == "trigram" ? 7 : 11);
    int compared = 0, nonempty = 0;
    int across = 0, across_found = 0;
    for (int i = 0; i < 300; ++i) {
      std::string q;
      SearchOptions o;
      if (i >= 250) {
        // Terms and phrases across line breaks, alone and with others.
        q = cut_across_line(rng, docs_);
        if (i % 3 == 1) q += " " + cut_term(rng, docs_);
        if (i % 3 == 2) q += " OR -" + cut_across_line(rng, docs_);
        ++across;
      } else switch (i % 9) {
        case 0: q = cut_term(rng, docs_); break;
        case 1: q = cut_term(rng, docs_) + " " + cut_term(rng, docs_); break;
        case 2: q = cut_term(rng, docs_) + " OR " + cut_term(rng, docs_); break;
        case 3: q = cut_term(rng, docs_) + " -" + cut_term(rng, docs_); break;
        case 4: q = "NOT " + cut_term(rng, docs_) + " | " + cut_term(rng, docs_, true); break;
        case 5: {
          // A phrase with a blank inside, cut from a body.
          const Doc& d = docs_[rng() % docs_.size()];
          std::size_t at = d.body.find(U' ', rng() % std::max<std::size_t>(1, d.body.size()));
          if (at == std::u32string::npos || at < 3) { q = cut_term(rng, docs_); break; }
          std::u32string p = d.body.substr(at - 3, 7);
          if (p.find_first_of(U"\"\n\r\t") != std::u32string::npos || p.front() == U' ' || p.back() == U' ') {
            q = cut_term(rng, docs_);
            break;
          }
          q = "\"" + utf8(p) + "\"";
          break;
        }
        case 6: q = cut_term(rng, docs_); o.kinds = {"text"}; o.path_filter = "/d" + std::to_string(rng() % 5); break;
        case 7: q = cut_term(rng, docs_, true) + " " + cut_term(rng, docs_); break;
        case 8: q = cut_term(rng, docs_) + " OR " + cut_term(rng, docs_) + " -" + cut_term(rng, docs_); break;
      }
      SCOPED_TRACE(q);
      nlohmann::json r = search(q, o);
      ASSERT_TRUE(r["ok"]) << r.dump();
      std::set<std::int64_t> got;
      for (const auto& item : r["items"]) got.insert(item["id"].get<std::int64_t>());
      const std::set<std::int64_t> want = oracle(docs_, parse_query(q), o, min_len(mode));
      EXPECT_EQ(r["total"].get<std::int64_t>(), static_cast<std::int64_t>(want.size()));
      EXPECT_EQ(got, want);
      ++compared;
      nonempty += !want.empty();
      across_found += i >= 250 && !want.empty();
    }
    EXPECT_EQ(compared, 300);
    EXPECT_EQ(across, 50);
    // The queries are drawn from the generated texts; with today's generator 40 of the 50 find files.
    EXPECT_GE(across_found, 35) << "the terms across line breaks must mostly find their files";
    EXPECT_GT(nonempty, 180) << "the generated queries must mostly find something";
  }
}

// Ranking read from the full-text index must give every file the score a scan of its name and
// body gives, so the order (score, then newest first) is the scan's. Terms that overlap themselves,
// letters whose folding differs between the index and the scan, terms only in a name, mixed letter
// case and full-width forms are all among the queries.
TEST_F(Oracle, RankingEqualsTheScanningScoreInBothModes) {
  make_corpus();
  write("docs/crafted/overlap.txt", "aaaa aaa aa ababab abab ーーーー ーー KERNEL Kernel kernel ＡＢＣ abc ABC\n");
  write("docs/crafted/letters.txt", "ΣΊΣΥΦΟΣ σίσυφος σίσυφοσ İstanbul istanbul ISTANBUL Straße STRASSE\n");
  write("docs/crafted/ユニーク名前だけ.txt", "本文には名前の語がありません aaaaaaa\n");
  write("docs/crafted/Kernel aaa.txt", "kernel kernel aaa abab\n");
  // The first and last tokens of a term without the middle, apart, or split between name and body.
  write("docs/crafted/near misses.txt", "kernenel kerXnel ker nel kerkernelnel ディレクディレクトリトリ\n");
  write("docs/crafted/ker.txt", "abcnel\n");
  // ASCII beside other characters: where three-letter tokens begin and end in the bigram index.
  write("docs/crafted/mixed.txt", "本ab 本abc ab本 a本b x本ab本 本ab\n本abcd \u212Aernel ab\n");
  // Hard-wrapped lines, as text files and PDF pages give them.
  write("docs/crafted/wrapped.txt", "the file\nsystem ビルドに\n必須 ついての \n ドキュメント file  \n\n\tsystem 本\nab\n");
  const std::vector<std::string> special = {
      "aaa", "aa", "aaaa", "abab", "ab", "ーー", "ーーー", "ＡＢＣ", "abc", "KERNEL", "Kernel", "kernel",
      "σίσυφος", "ΣΊΣΥΦΟΣ", "ς", "istanbul", "İstanbul", "ＩＳＴＡＮＢＵＬ", "straße", "ユニーク名前", "名前",
      "kernel aaa", "aaa OR abab", "kernel -abab", "\"kernel kernel\"", "名前 本文", "本ab", "本abc",
      "ab本", "a本b", "本a", "b本", "本ab本", "\u212Aernel", "kernelnel", "ディレクトリトリ", "kerXnel", "ker.txt",
      "\"file system\"", "ビルドに必須", "に必", "ついてのドキュメント", "le sy", "本 ab", "\"file  system\""};
  for (std::string mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    write_ini("[index]\nindex_mode = " + mode + "\n[search]\nmax_results = 20000\n[folders]\n01 = " + docs() + "\n");
    run_index();
    const std::vector<Doc> docs_ = stored(mode == "trigram" ? "docs" : "docs_store");
    std::map<std::int64_t, const Doc*> by_id;
    for (const Doc& d : docs_) by_id[d.id] = &d;
    std::mt19937 rng(mode == "trigram" ? 3 : 5);
    std::vector<std::string> queries = special;
    for (int i = 0; i < 360; ++i) {
      if (i >= 300) {
        queries.push_back(cut_across_line(rng, docs_) + (i % 2 ? " " + cut_term(rng, docs_) : ""));
        continue;
      }
      switch (i % 4) {
        case 0: queries.push_back(cut_term(rng, docs_)); break;
        case 1: queries.push_back(cut_term(rng, docs_, true)); break;
        case 2: queries.push_back(cut_term(rng, docs_) + " " + cut_term(rng, docs_)); break;
        case 3: queries.push_back(cut_term(rng, docs_) + " OR " + cut_term(rng, docs_, true)); break;
      }
    }
    int ranked = 0;
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      const nlohmann::json r = search(q, {});
      ASSERT_TRUE(r["ok"]) << r.dump();
      const ParsedQuery pq = parse_query(q);
      std::vector<std::u32string> lowered;
      for (const std::string& t : hit_terms(pq.groups)) lowered.push_back(folded(u32(t), fold_all));
      // Every file found has the scan's score, and the list is in the scan's order.
      const std::map<std::int64_t, std::int64_t> fast = scores(q);
      for (const auto& [id, got] : fast) {
        const Doc& d = *by_id.at(id);
        EXPECT_EQ(got, rule_score(d, lowered)) << d.path;
      }
      std::vector<std::pair<std::int64_t, double>> keys;
      for (const auto& item : r["items"]) {
        const Doc& d = *by_id.at(item["id"].get<std::int64_t>());
        keys.emplace_back(rule_score(d, lowered), d.mtime);
      }
      std::vector<std::pair<std::int64_t, double>> sorted = keys;
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
      });
      EXPECT_EQ(keys, sorted);
      EXPECT_EQ(r["total"].get<std::int64_t>(), static_cast<std::int64_t>(fast.size()));
      EXPECT_EQ(fast.size(), oracle(docs_, pq, {}, min_len(mode)).size());
      ranked += keys.size() > 1;
    }
    EXPECT_GT(ranked, 200) << "most queries must list several files to rank";
  }
}

}  // namespace
}  // namespace quarvel::search

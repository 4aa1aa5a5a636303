#include "search/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/sqlite.h"
#include "common/unicode.h"
#include "extract/norm.h"
#include "index/fts.h"
#include "platform/paths.h"
#include "settings/log.h"

namespace quarvel::search {
namespace {

using json = nlohmann::json;

// One character to one character, so positions in a folded copy are positions in the original.
char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::u32string fold(std::u32string s) {
  for (char32_t& c : s) c = fold(c);
  return s;
}

// The same folding on UTF-8 into `out`. Returns whether every character kept its UTF-8 length
// (true for nearly all text), in which case byte positions in `out` are byte positions in `s`.
bool fold_utf8(std::string_view s, std::string& out) {
  out.resize(s.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  char* w = out.data();
  bool same_length = true;
  int32_t i = 0;
  while (i < n) {
    // Runs of ASCII, the bulk of most text, eight bytes at a time: for bytes below 0x80, adding
    // 0x3F sets the top bit from 'A' up and adding 0x25 from 'Z' + 1 up, so their difference marks
    // exactly the capitals, and 0x20 is added to those alone.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      const std::uint64_t from_a = word + 0x3F3F3F3F3F3F3F3FULL;
      const std::uint64_t past_z = word + 0x2525252525252525ULL;
      word |= ((from_a & ~past_z) & 0x8080808080808080ULL) >> 2;
      std::memcpy(w, &word, 8);
      w += 8;
      i += 8;
    }
    while (i < n && p[i] < 0x80) {
      const uint8_t c = p[i++];
      *w++ = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
    }
    if (i >= n) break;
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const UChar32 lower = c < 0 ? 0xFFFD : u_tolower(c);
    if (lower == c) {
      std::memcpy(w, p + from, static_cast<std::size_t>(i - from));
      w += i - from;
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(w - out.data());
    if (out.size() < at + 8 + static_cast<std::size_t>(n - i)) out.resize(at + 8 + static_cast<std::size_t>(n - i) + 64);
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(out.data() + at), len, lower);
    same_length = same_length && len == i - from;
    w = out.data() + at + len;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return same_length;
}

std::string fold_utf8(std::string_view s) {
  std::string out;
  fold_utf8(s, out);
  return out;
}

// Whether folding can change any character of `term`: if not, its occurrences in a text are the
// same with or without folding the text, and the text need not be folded at all.
bool caseless(std::string_view term) {
  const auto* p = reinterpret_cast<const uint8_t*>(term.data());
  const int32_t n = static_cast<int32_t>(term.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_CASED) || u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
      return false;
    }
  }
  return true;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F); }

bool is_word(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return u_isalpha(static_cast<UChar32>(c)) || type == U_DECIMAL_DIGIT_NUMBER ||
         type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Where `term` next occurs in `text` from byte `from`, or npos. A term that ends in a multi-byte
// character is looked for by its last byte: the lead byte of kana (0xE3) is in nearly every
// character of Japanese text, so searching for the first byte stops at each of them, while a
// trailing byte is in few.
std::size_t find_term(std::string_view text, std::string_view term, std::size_t from = 0) {
  const std::size_t m = term.size();
  if (m == 0 || static_cast<unsigned char>(term.back()) < 0x80) return text.find(term, from);
  while (from + m <= text.size()) {
    const void* last = std::memchr(text.data() + from + m - 1, term.back(), text.size() - from - m + 1);
    if (last == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(last) - text.data()) - (m - 1);
    if (std::memcmp(text.data() + at, term.data(), m - 1) == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

std::int64_t count_in(std::string_view text, std::string_view term) {
  std::int64_t n = 0;
  for (std::size_t at = find_term(text, term); at != std::string_view::npos; at = find_term(text, term, at + term.size())) ++n;
  return n;
}

void bind_all(Statement& st, const std::vector<Value>& values, int first = 1) {
  int i = first;
  for (const Value& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      st.bind(i++, *s);
    } else {
      st.bind(i++, std::get<double>(v));
    }
  }
}

// The SQL function hits(name, body) of one search, over that search's lowered hit terms.
void hits_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* terms = static_cast<const std::vector<std::string>*>(sqlite3_user_data(ctx));
  auto text = [](sqlite3_value* v) {
    const unsigned char* p = sqlite3_value_text(v);
    return p ? std::string_view(reinterpret_cast<const char*>(p), sqlite3_value_bytes(v))
             : std::string_view();
  };
  sqlite3_result_int64(ctx, score(text(argv[0]), text(argv[1]), *terms));
}

// Whether a term's occurrences, counted without overlap, equal its instances in the full-text
// index: it must have no proper prefix that is also its suffix ("aaa", "abab" overlap themselves),
// and the index must fold letter case exactly as ranking does. The pair tokenizer folds as ranking
// does; the trigram tokenizer of SQLite folds some letters otherwise ("İ" is "i" only for ranking,
// final "ς" is "σ" only for the index), so in that mode only letters whose folding agrees on
// normalised text count: ASCII apart from "i", and characters without letter case.
bool index_counts(std::string_view lowered, std::string_view mode) {
  const std::u32string t = to_u32(lowered);
  if (t.size() < min_len(mode)) return false;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (t.compare(0, k, t, t.size() - k, k) == 0) return false;
  }
  if (mode != index::TRIGRAM) return true;
  return std::all_of(t.begin(), t.end(), [](char32_t c) {
    if (c < 0x80) return c != 'i';
    const auto u = static_cast<UChar32>(c);
    return !u_hasBinaryProperty(u, UCHAR_CASED) && !u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_CASEFOLDED) &&
           !u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_CASEMAPPED);
  });
}

// The terms of one search that the index answers, each matched once into a temp table with, when
// the index counts it exactly, its hits per file; the count, the list and the ranking then read
// those tables instead of matching again or reading bodies.
struct Matched {
  std::map<std::string, std::string> tables;   // term -> temp table
  std::map<std::string, bool> counted;         // term -> hits column holds its score
};

// `ranked_terms`: the terms whose hit counts the score needs (none when the list is not ordered by score).
Matched match_terms(index::Con& con, const ParsedQuery& pq, const std::vector<std::string>& ranked_terms) {
  Matched m;
  std::set<std::string> ranked;
  for (const std::string& t : ranked_terms) ranked.insert(t);
  auto add = [&](const std::string& term) {
    if (m.tables.contains(term)) return;
    auto match = index_match(term, con.mode, con.pair_form);
    if (!match) return;
    const std::string name = "term_" + std::to_string(m.tables.size());
    const bool counted = con.pair_form != index::PairForm::stored && ranked.contains(term) && index_counts(fold_utf8(term), con.mode);
    const std::string& table = match->first;
    const std::string column = std::to_string(index::name_column(con));
    con.db.exec("CREATE TEMP TABLE " + name + " (id INTEGER PRIMARY KEY, hits INTEGER)");
    if (std::optional<Tiles> tiles = index_tiles(term, con.mode, con.pair_form)) {
      // The files holding the tiles anywhere, then only those where they line up; the aligned
      // places are the phrase's instances, so they also give its hit count.
      std::string places;
      for (std::size_t at : tiles->at) places += (places.empty() ? "" : " ") + std::to_string(at);
      Statement st = con.db.prepare("INSERT INTO temp." + name + " SELECT rowid, " +
                                    std::string(index::ALIGNED_HITS_FUNCTION) + "(" + table + ", " + column +
                                    ", ?, " + (counted ? "0" : "1") + ") FROM " + table + " WHERE " + table +
                                    " MATCH ?");
      st.bind(1, places);
      st.bind(2, tiles->match);
      st.run();
      con.db.exec("DELETE FROM temp." + name + " WHERE hits = 0");
    } else {
      Statement st = con.db.prepare(
          "INSERT INTO temp." + name + " SELECT rowid, " +
          (counted ? std::string(index::HIT_COUNT_FUNCTION) + "(" + table + ", " + column + ")" : "0") + " FROM " +
          table + " WHERE " + table + " MATCH ?");
      st.bind(1, match->second);
      st.run();
    }
    m.tables[term] = name;
    m.counted[term] = counted;
  };
  for (const auto& group : pq.groups) {
    for (const std::string& t : group) add(t);
  }
  for (const std::string& t : pq.neg) add(t);
  return m;
}

// What one search needs on its connection: the matched terms, the clause over them, and the score
// as SQL over `from` (the index's hit counts where they are exact, the hits function scanning name
// and body for the rest: terms the index does not answer or cannot count).
struct Ranking {
  Matched matched;
  Clause clause;
  std::vector<std::string> scanned;  // lowered terms the hits function counts; it points here
  std::vector<std::string> counted;  // temp tables whose hits are their term's score
  std::string score = "0";           // the score of the scanned terms
  std::string from = " FROM files f";
};

// Starts the one read transaction a search runs in. Its temp tables are kept in memory: they
// belong to this connection alone, also when the index itself may only be read. One transaction
// reads one state of the index and spares each of the search's many statements a lock of its own.
//
// The index is read through a small page cache, not mapped. A search touches thousands of pages
// once each, and every page first touched costs the process a page fault, whether it is a page of
// the mapped file or fresh memory for a large cache. Searches over a mapped index took from an
// eighth to two fifths longer than with SQLite's default cache of 2 MiB, which is itself about a
// tenth slower than this one; 8 MiB was slower again by half.
void begin_search(index::Con& con) {
  con.db.exec("PRAGMA cache_size=-500");
  con.db.exec("PRAGMA temp_store=MEMORY");
  con.db.exec("BEGIN");
}

Ranking prepare_ranking(index::Con& con, const ParsedQuery& pq, const std::vector<std::string>& terms,
                        const SearchOptions& opts) {
  Ranking r;
  // Hit counts are only worth their cost when the list is ordered by score.
  r.matched = match_terms(con, pq, opts.sort == "score" ? terms : std::vector<std::string>{});
  r.clause = build_where(pq.groups, pq.neg, opts, con.mode, {con.pair_form, &r.matched.tables});
  for (const std::string& t : terms) {
    if (r.matched.counted.contains(t) && r.matched.counted.at(t)) {
      r.counted.push_back(r.matched.tables.at(t));
    } else {
      r.scanned.push_back(fold_utf8(t));
    }
  }
  if (!r.scanned.empty()) {
    r.score = "hits(d.name, d.body)";
    r.from += " JOIN " + con.body_table + " d ON d.rowid = f.id";
  }
  return r;
}

// The hits of the counted terms per file, summed. Read table by table in one pass each: looking
// each listed file up in every table costs a search of the table per file and term.
std::unordered_map<std::int64_t, std::int64_t> counted_hits(index::Con& con, const Ranking& ranking) {
  std::unordered_map<std::int64_t, std::int64_t> hits;
  for (const std::string& table : ranking.counted) {
    Statement st = con.db.prepare("SELECT id, hits FROM temp." + table);
    while (st.step()) hits[st.column_int(0)] += st.column_int(1);
  }
  return hits;
}

std::int64_t hits_of(const std::unordered_map<std::int64_t, std::int64_t>& hits, std::int64_t id) {
  const auto it = hits.find(id);
  return it == hits.end() ? 0 : it->second;
}

// How often each term the index counted occurs in the stored bodies of files `ids`: its hits
// less 20 for each occurrence in the stored name. Snippets of a long body then need not read
// past its last occurrence.
std::map<std::int64_t, InBody> counted_in_body(index::Con& con, const Ranking& ranking,
                                               const std::vector<std::string>& terms,
                                               const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, InBody> in_body;
  if (con.body_table != "docs_store") return in_body;
  for (std::int64_t id : ids) in_body[id].resize(terms.size());
  Statement name_of = con.db.prepare("SELECT name FROM docs_store WHERE rowid = ?");
  std::map<std::int64_t, std::string> names;
  for (std::int64_t id : ids) {
    name_of.bind(1, id);
    if (name_of.step()) names[id] = fold_utf8(name_of.column_view(0));
    name_of.reset();
  }
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const auto counted = ranking.matched.counted.find(terms[k]);
    if (counted == ranking.matched.counted.end() || !counted->second) continue;
    const std::string lowered = fold_utf8(terms[k]);
    Statement hits = con.db.prepare("SELECT hits FROM temp." + ranking.matched.tables.at(terms[k]) + " WHERE id = ?");
    for (std::int64_t id : ids) {
      hits.bind(1, id);
      const std::int64_t total = hits.step() ? hits.column_int(0) : 0;
      hits.reset();
      in_body[id][k] = total - 20 * count_in(names[id], lowered);
    }
  }
  return in_body;
}

// The SQL function hits(name, body) over `lowered` for this connection's statements.
void register_hits(index::Con& con, const std::vector<std::string>& lowered) {
  con.db.check(sqlite3_create_function_v2(con.db.handle(), "hits", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                          const_cast<std::vector<std::string>*>(&lowered), hits_function,
                                          nullptr, nullptr, nullptr));
}

}  // namespace

bool is_operational(int code) {
  switch (code) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> hit_terms(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const auto& group : groups) {
    for (const std::string& t : group) {
      if (seen.insert(to_lower(t)).second) terms.push_back(t);
    }
  }
  return terms;
}

namespace {

// Whether any of `terms` may count differently in a text's matching form than in the text.
bool form_needed(const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [](const std::string& t) { return extract::form_matters(t); });
}

}  // namespace

std::int64_t score(std::string_view name, std::string_view body,
                   const std::vector<std::string>& lowered_terms) {
  if (lowered_terms.empty()) return 0;
  const bool fold_needed = !std::all_of(lowered_terms.begin(), lowered_terms.end(),
                                        [](const std::string& t) { return caseless(t); });
  // One folded copy per thread, reused from row to row; occurrences count in the matching form.
  thread_local std::string folded_name, folded_body, form_name, form_body;
  std::string_view n = name, b = body;
  // Most terms count the same in the text as in its form: the form, a pass over the whole text, is
  // made only for those that may not.
  if (form_needed(lowered_terms)) {
    if (extract::match_form(name, form_name)) n = form_name;
    if (extract::match_form(body, form_body)) b = form_body;
  }
  if (fold_needed) {
    fold_utf8(n, folded_name);
    fold_utf8(b, folded_body);
    n = folded_name;
    b = folded_body;
  }
  std::int64_t total = 0;
  for (const std::string& t : lowered_terms) total += count_in(b, t) + 20 * count_in(n, t);
  return total;
}

namespace {

// Byte offset `k` characters before `pos` (not before 0) and `k` characters after it (not past
// the end).
std::size_t back_chars(std::string_view s, std::size_t pos, std::int64_t k) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(pos);
  for (; k > 0 && i > 0; --k) U8_BACK_1(p, 0, i);
  return static_cast<std::size_t>(i);
}

std::size_t forward_chars(std::string_view s, std::size_t pos, std::int64_t k) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = static_cast<int32_t>(pos);
  for (; k > 0 && i < n; --k) U8_FWD_1(p, i, n);
  return static_cast<std::size_t>(i);
}

// Every run of white space as one blank, trimmed; a line break between two characters of
// Japanese or Chinese text goes, as it does in the matching form.
std::string squeeze_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  bool pending = false, feed = false, last_cjk = false;
  for (int32_t i = 0; i < n;) {
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_space(static_cast<char32_t>(c))) {
      pending = !out.empty();
      feed = feed || c == '\n';
      continue;
    }
    const bool cjk = c >= 0 && extract::cjk_char(static_cast<char32_t>(c));
    if (pending && !(feed && last_cjk && cjk)) out += ' ';
    pending = feed = false;
    last_cjk = cjk;
    out.append(s.substr(from, i - from));
  }
  return out;
}

// An occurrence of a hit term: its byte position in the body and its length in characters.
struct Hit {
  std::size_t pos;
  std::int64_t chars;
};

// First occurrences of each term (in term order) and all occurrences, at most `limit` per term.
struct Hits {
  std::vector<Hit> firsts, all;
  std::vector<std::int64_t> found;  // occurrences of each term, in term order
};

// Occurrences found in `lower`, a folded copy with the body's byte positions (or the body itself).
Hits find_hits(std::string_view lower, const std::vector<std::string>& terms, bool fold_terms, std::int64_t limit) {
  Hits hits;
  for (const std::string& term : terms) {
    const std::string t = fold_terms ? fold_utf8(term) : term;
    std::int64_t& found = hits.found.emplace_back(0);
    if (t.empty()) continue;
    const auto chars = static_cast<std::int64_t>(count_chars(t));
    for (std::size_t at = find_term(lower, t); at != std::string_view::npos && found < limit;
         at = find_term(lower, t, at + t.size()), ++found) {
      if (found == 0) hits.firsts.push_back({at, chars});
      hits.all.push_back({at, chars});
    }
  }
  return hits;
}

// The same on code points, for the rare body whose folding changes the UTF-8 length of some
// character: positions are found in the folded code points and mapped back to body bytes.
Hits find_hits_u32(std::string_view body, const std::vector<std::string>& terms, std::int64_t limit) {
  const std::u32string lower = fold(to_u32(body));
  std::vector<std::size_t> offsets;  // byte offset of each character
  offsets.reserve(lower.size() + 1);
  for (std::size_t i = 0; i < body.size(); i = forward_chars(body, i, 1)) offsets.push_back(i);
  offsets.push_back(body.size());
  Hits hits;
  for (const std::string& term : terms) {
    const std::u32string t = fold(to_u32(term));
    std::int64_t& found = hits.found.emplace_back(0);
    if (t.empty()) continue;
    const auto chars = static_cast<std::int64_t>(t.size());
    for (std::size_t at = lower.find(t); at != std::u32string::npos && found < limit;
         at = lower.find(t, at + t.size()), ++found) {
      if (found == 0) hits.firsts.push_back({offsets[at], chars});
      hits.all.push_back({offsets[at], chars});
    }
  }
  return hits;
}

// The occurrences find_hits gives on the whole folded body, folding it a piece at a time only as
// far as the first `limit` occurrences of every term need: the best files of a common word are
// long and hold them early. Nothing when folding changes the UTF-8 length of some character.
std::optional<Hits> find_hits_folding(std::string_view body, const std::vector<std::string>& terms,
                                      std::int64_t limit) {
  struct Term {
    std::string text;
    std::int64_t chars = 0, found = 0;
    std::size_t from = 0;  // where the next occurrence may start
    std::optional<Hit> first;
  };
  std::vector<Term> wanted;  // every term, an empty one never found
  for (const std::string& term : terms) {
    std::string t = fold_utf8(term);
    const auto chars = static_cast<std::int64_t>(count_chars(t));
    wanted.push_back({std::move(t), chars, 0, 0, std::nullopt});
  }
  constexpr std::size_t PIECE = 32 * 1024;
  Hits hits;
  // One folded copy per thread, reused from body to body and sized for the whole body at once:
  // growing it piece by piece copied it again at every doubling, each time into fresh memory.
  thread_local std::string folded, piece;
  folded.clear();
  folded.reserve(body.size());
  for (std::size_t cut = 0; cut < body.size();) {
    std::size_t end = std::min(cut + PIECE, body.size());
    while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    if (!fold_utf8(body.substr(cut, end - cut), piece)) return std::nullopt;
    folded += piece;
    cut = end;
    bool more = false;
    for (Term& w : wanted) {
      if (w.text.empty()) continue;
      while (w.found < limit) {
        const std::size_t at = find_term(folded, w.text, w.from);
        if (at == std::string::npos) {
          // An occurrence that began too late to end in this piece may end in the next.
          if (folded.size() + 1 > w.text.size()) w.from = std::max(w.from, folded.size() + 1 - w.text.size());
          break;
        }
        if (!w.first) w.first = Hit{at, w.chars};
        hits.all.push_back({at, w.chars});
        ++w.found;
        w.from = at + w.text.size();
      }
      more = more || w.found < limit;
    }
    if (!more) break;
  }
  for (const Term& w : wanted) {
    if (w.first) hits.firsts.push_back(*w.first);
    hits.found.push_back(w.found);
  }
  return hits;
}

// The folded word characters of the `chars` characters of `body` from byte `pos`.
std::string window_key(std::string_view body, std::size_t pos, std::int64_t chars) {
  std::string key;
  const std::string_view following = body.substr(pos, forward_chars(body, pos, chars) - pos);
  const auto* p = reinterpret_cast<const uint8_t*>(following.data());
  const int32_t n = static_cast<int32_t>(following.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const char32_t folded = fold(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    if (is_word(folded)) append_utf8(key, folded);
  }
  return key;
}

}  // namespace

namespace {

// The occurrences snippets are cut around: the first `limit` of each term, found in a folded copy
// whose byte positions are those of the body; terms that folding cannot change are looked for in
// the body itself.
Hits hits_in(std::string_view body, const std::vector<std::string>& terms, std::int64_t limit) {
  const bool fold_needed = !std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return caseless(t); });
  if (!fold_needed) return find_hits(body, terms, false, limit);
  if (std::optional<Hits> found = find_hits_folding(body, terms, limit)) return std::move(*found);
  return find_hits_u32(body, terms, limit);
}

// The occurrences are found in the body's matching form and placed back in the body: where the form
// is shorter (line breaks joined), through its anchors, each occurrence then spanning the break.
Hits snippet_hits(std::string_view body, const std::vector<std::string>& terms, std::int64_t limit) {
  thread_local std::string form;
  extract::Anchors anchors;
  // Terms that occur alike in the body and its form are found in the body itself, at once in place.
  if (!form_needed(terms) || !extract::match_form(body, form, &anchors)) {
    return hits_in(body, terms, limit);
  }
  Hits hits = hits_in(form, terms, limit);
  if (anchors.empty()) return hits;
  auto place = [&](Hit& h) {
    const std::size_t end = forward_chars(form, h.pos, h.chars);
    const std::size_t from = extract::text_offset(anchors, h.pos);
    const std::size_t to = extract::text_offset(anchors, end);
    h.pos = from;
    h.chars = static_cast<std::int64_t>(count_chars(body.substr(from, to - from)));
  };
  for (Hit& h : hits.firsts) place(h);
  for (Hit& h : hits.all) place(h);
  return hits;
}

std::vector<std::string> cut_snippets(std::string_view body, Hits hits, std::int64_t count, std::int64_t width) {
  std::vector<std::string> snippets;
  if (hits.all.empty()) {
    std::string head = squeeze_utf8(head_chars(body, static_cast<std::size_t>(2 * width)));
    if (!head.empty()) snippets.push_back(std::move(head));
    return snippets;
  }
  std::sort(hits.all.begin(), hits.all.end(),
            [](const Hit& a, const Hit& b) { return a.pos != b.pos ? a.pos < b.pos : a.chars < b.chars; });
  std::vector<Hit> candidates = hits.firsts;
  candidates.insert(candidates.end(), hits.all.begin(), hits.all.end());

  struct Window {
    std::size_t start, end;
  };
  std::vector<Window> chosen;
  std::set<std::string> keys;
  for (const Hit& h : candidates) {
    if (static_cast<std::int64_t>(chosen.size()) >= count) break;
    const std::size_t start = back_chars(body, h.pos, width / 3);
    const std::size_t end = forward_chars(body, h.pos, h.chars + width);
    if (std::any_of(chosen.begin(), chosen.end(), [&](const Window& w) { return start < w.end && w.start < end; })) {
      continue;
    }
    if (!keys.insert(window_key(body, h.pos, h.chars + 40)).second) continue;
    chosen.push_back({start, end});
  }
  std::sort(chosen.begin(), chosen.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  for (const Window& w : chosen) {
    std::string text = squeeze_utf8(body.substr(w.start, w.end - w.start));
    if (w.start > 0) text = "…" + text;
    if (w.end < body.size()) text += "…";
    snippets.push_back(std::move(text));
  }
  return snippets;
}

}  // namespace

std::vector<std::string> make_snippets(std::string_view body, const std::vector<std::string>& terms,
                                       std::int64_t count, std::int64_t width) {
  if (body.empty()) return {};
  return cut_snippets(body, snippet_hits(body, terms, count * 10), count, width);
}

std::optional<std::vector<std::string>> snippets_from_head(std::string_view head, std::size_t body_size,
                                                           const std::vector<std::string>& terms, std::int64_t count,
                                                           std::int64_t width, const InBody& in_body) {
  if (head.size() >= body_size) return make_snippets(head, terms, count, width);
  const std::int64_t limit = count * 10;
  Hits hits = snippet_hits(head, terms, limit);
  // The whole body gives the same occurrences when the head holds all of them that count: of
  // every term the first `limit`, or all it has where that number is known. A snippet reaches at
  // most its width and a term past a hit, and the text that tells repeated snippets apart 40
  // characters past it: the head must hold those too (four bytes a character at most).
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const bool known = k < in_body.size() && in_body[k] && hits.found[k] == *in_body[k];
    if (!terms[k].empty() && hits.found[k] < limit && !known) return std::nullopt;
  }
  std::int64_t longest = 0;
  for (const Hit& h : hits.all) longest = std::max(longest, h.chars);
  const std::size_t reach = 4 * static_cast<std::size_t>(longest + std::max<std::int64_t>(width, 40) + 1);
  const bool within = std::all_of(hits.all.begin(), hits.all.end(), [&](const Hit& h) { return h.pos + reach < head.size(); });
  if (hits.all.empty() || !within) return std::nullopt;
  return cut_snippets(head, std::move(hits), count, width);
}

namespace {

// The stored bodies of the bigram mode read by byte ranges, row after row through one handle.
class BodyReader {
 public:
  explicit BodyReader(Database& db) : db_(db) {}
  ~BodyReader() { sqlite3_blob_close(blob_); }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Moves to the body of file `id`; false when it has none (no row, or no text).
  bool open(std::int64_t id) {
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, id)
                         : sqlite3_blob_open(db_.handle(), "main", "docs_store", "body", id, 0, &blob_);
    if (rc == SQLITE_OK) return true;
    // A failed handle must be closed and cannot be moved again.
    sqlite3_blob_close(blob_);
    blob_ = nullptr;
    if (rc != SQLITE_ERROR) db_.check(rc);
    return false;
  }
  std::size_t size() const { return static_cast<std::size_t>(sqlite3_blob_bytes(blob_)); }
  // The first `n` bytes of the body, valid until the next read. The buffer is kept from body to
  // body and never cleared first: most of a long body's cost was writing zeros to be overwritten.
  std::string_view read(std::size_t n) {
    n = std::min(n, size());
    if (n > capacity_) {
      buffer_.reset(new char[n]);
      capacity_ = n;
    }
    db_.check(sqlite3_blob_read(blob_, buffer_.get(), static_cast<int>(n), 0));
    return {buffer_.get(), n};
  }

 private:
  Database& db_;
  sqlite3_blob* blob_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// The snippets of file `id` from its stored body, reading its first 64 KiB and the rest only when
// they need it: the best files of a common word are long and hold their first occurrences early.
std::optional<std::vector<std::string>> snippets_of_stored(BodyReader& reader, std::int64_t id,
                                                           const std::vector<std::string>& terms,
                                                           const settings::Settings& cfg, const InBody& in_body) {
  if (!reader.open(id)) return std::nullopt;
  constexpr std::size_t HEAD = 64 * 1024;
  const std::size_t size = reader.size();
  if (size > HEAD) {
    std::string_view head = reader.read(HEAD + 1);
    std::size_t cut = HEAD;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head = head.substr(0, cut);
    if (auto snippets = snippets_from_head(head, size, terms, cfg.snippet_count, cfg.snippet_len, in_body)) {
      return snippets;
    }
  }
  return make_snippets(reader.read(size), terms, cfg.snippet_count, cfg.snippet_len);
}

}  // namespace

void fill_snippets(index::Con& con, json& items, const std::vector<std::string>& terms,
                   const settings::Settings& cfg, const std::map<std::int64_t, InBody>& in_body) {
  if (items.empty()) return;
  if (con.body_table == "docs_store") {
    BodyReader reader(con.db);
    for (json& item : items) {
      const std::int64_t id = item["id"].get<std::int64_t>();
      const auto known = in_body.find(id);
      auto snippets = snippets_of_stored(reader, id, terms, cfg, known == in_body.end() ? InBody{} : known->second);
      item["snippets"] = snippets ? json(std::move(*snippets)) : json::array();
    }
    return;
  }
  std::map<std::int64_t, json*> by_id;
  for (json& item : items) {
    item["snippets"] = json::array();
    by_id[item["id"].get<std::int64_t>()] = &item;
  }
  // Each body is read in place while its row is current: the best files of a common word are
  // long, and copying them out first costs more than the snippets.
  for (std::size_t start = 0; start < items.size(); start += 200) {
    const std::size_t n = std::min<std::size_t>(200, items.size() - start);
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    Statement st = con.db.prepare("SELECT rowid, body FROM " + con.body_table + " WHERE rowid IN (" + marks + ")");
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), items[start + i]["id"].get<std::int64_t>());
    while (st.step()) {
      auto it = by_id.find(st.column_int(0));
      if (it != by_id.end()) {
        (*it->second)["snippets"] = make_snippets(st.column_view(1), terms, cfg.snippet_count, cfg.snippet_len);
      }
    }
  }
}

std::string slow_warning(const std::vector<std::string>& terms, const std::vector<std::string>& neg,
                         std::string_view mode, std::int64_t total, std::int64_t elapsed_ms) {
  const std::size_t shortest = min_len(mode);
  std::vector<std::string> short_terms;
  for (const auto* list : {&terms, &neg}) {
    for (const std::string& t : *list) {
      if (count_chars(t) < shortest) short_terms.push_back(t);
    }
  }
  if (short_terms.empty() || total <= 0 || elapsed_ms <= 3000) return {};
  char head[64], tail[128];
  std::snprintf(head, sizeof head, "%zu 文字以下の語（", shortest - 1);
  std::snprintf(tail, sizeof tail, "）は索引が効かないので時間がかかります。%zu 文字以上にすると速くなります",
                shortest);
  return head + join(short_terms, "、") + tail;
}

std::map<std::int64_t, std::int64_t> scores(std::string_view q) {
  index::Con con = index::connect(settings::read_ini());
  const ParsedQuery pq = parse_query(q, index::norm_rules(con.text_form));
  const std::vector<std::string> terms = hit_terms(pq.groups);
  begin_search(con);
  const Ranking ranking = prepare_ranking(con, pq, terms, {});
  register_hits(con, ranking.scanned);
  const std::unordered_map<std::int64_t, std::int64_t> hits = counted_hits(con, ranking);
  std::map<std::int64_t, std::int64_t> out;
  Statement st = con.db.prepare("SELECT f.id, " + ranking.score + ranking.from + ranking.clause.sql);
  bind_all(st, ranking.clause.values);
  while (st.step()) out[st.column_int(0)] = st.column_int(1) + hits_of(hits, st.column_int(0));
  return out;
}

namespace {

// The number of matching files and the ids of the best `limit` of them, by score and then newest
// first, in one pass over the matches: counting them apart and sorting whole rows cost as much
// again. Files equal in both keep the order the matches came in.
std::pair<std::int64_t, std::vector<std::int64_t>> best_by_score(index::Con& con, const Ranking& ranking,
                                                                 std::int64_t limit) {
  struct Row {
    std::int64_t score;
    double mtime;
    std::int64_t seq, id;
  };
  // Orders better rows first; the heap keeps the worst of the best on top.
  const auto better = [](const Row& a, const Row& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.seq < b.seq;
  };
  std::vector<Row> best;
  const std::unordered_map<std::int64_t, std::int64_t> hits = counted_hits(con, ranking);
  Statement st = con.db.prepare("SELECT f.id, " + ranking.score + ", f.mtime" + ranking.from + ranking.clause.sql);
  bind_all(st, ranking.clause.values);
  std::int64_t seen = 0;
  while (st.step()) {
    const std::int64_t id = st.column_int(0);
    const Row row{st.column_int(1) + hits_of(hits, id), st.column_double(2), seen++, id};
    if (limit <= 0) continue;
    if (static_cast<std::int64_t>(best.size()) < limit) {
      best.push_back(row);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(row, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = row;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  std::sort_heap(best.begin(), best.end(), better);
  std::vector<std::int64_t> ids;
  ids.reserve(best.size());
  for (const Row& r : best) ids.push_back(r.id);
  return {seen, std::move(ids)};
}

}  // namespace

namespace {

json answer(index::Con& con, const settings::Settings& cfg, std::chrono::steady_clock::time_point t0,
            std::string_view q, const ParsedQuery& pq, const SearchOptions& opts) {
  const std::vector<std::string> terms = hit_terms(pq.groups);
  try {
    begin_search(con);
    const Ranking ranking = prepare_ranking(con, pq, terms, opts);
    register_hits(con, ranking.scanned);
    const Clause& clause = ranking.clause;
    std::int64_t total = 0;
    std::vector<std::int64_t> ids;
    if (opts.sort == "score" && !terms.empty()) {
      std::tie(total, ids) = best_by_score(con, ranking, cfg.max_results);
    } else {
      Statement count = con.db.prepare("SELECT count(*) FROM files f" + clause.sql);
      bind_all(count, clause.values);
      if (count.step()) total = count.column_int(0);
      Statement st = con.db.prepare("SELECT f.id FROM files f" + clause.sql + " ORDER BY " +
                                    std::string(sort_sql(opts.sort)) + " LIMIT ?");
      bind_all(st, clause.values);
      st.bind(static_cast<int>(clause.values.size()) + 1, cfg.max_results);
      while (st.step()) ids.push_back(st.column_int(0));
    }
    json items = json::array();
    {
      Statement st = con.db.prepare(
          "SELECT f.id, f.path, f.name, f.ext, f.kind, f.size, f.mtime, f.status, f.note, f.root FROM files f "
          "WHERE f.id = ?");
      for (std::int64_t id : ids) {
        st.bind(1, id);
        if (st.step()) {
          // Filled member by member: a list of up to 20,000 built from initializer lists spends
          // several times as long checking that each list is an object.
          std::string path = st.column_text(1);
          const std::size_t slash = path.rfind(platform::path_separator());
          json item(json::value_t::object);
          auto& o = item.get_ref<json::object_t&>();
          o.emplace("id", st.column_int(0));
          o.emplace("folder", slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash));
          o.emplace("path", std::move(path));
          o.emplace("name", st.column_text(2));
          o.emplace("ext", st.column_text(3));
          o.emplace("kind", st.column_text(4));
          o.emplace("size", st.column_int(5));
          o.emplace("mtime", st.column_double(6));
          o.emplace("status", st.column_text(7));
          o.emplace("note", st.column_text(8));
          o.emplace("root", st.column_text(9));
          items.push_back(std::move(item));
        }
        st.reset();
      }
    }
    json first_page = json::array();
    const std::size_t page = std::min<std::size_t>(items.size(), static_cast<std::size_t>(cfg.page_size));
    std::vector<std::int64_t> page_ids;
    for (std::size_t i = 0; i < page; ++i) {
      first_page.push_back({{"id", items[i]["id"]}});
      page_ids.push_back(items[i]["id"].get<std::int64_t>());
    }
    fill_snippets(con, first_page, terms, cfg, counted_in_body(con, ranking, terms, page_ids));
    for (std::size_t i = 0; i < page; ++i) items[i]["snippets"] = first_page[i]["snippets"];
    con.db.commit();

    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0).count();
    if (!opts.quiet) log_search(q, total, elapsed_ms);
    const std::int64_t returned = static_cast<std::int64_t>(items.size());
    return {{"ok", true},
            {"items", std::move(items)},
            {"total", total},
            {"terms", terms},
            {"neg", pq.neg},
            {"elapsed_ms", elapsed_ms},
            {"page_size", cfg.page_size},
            {"warn", slow_warning(terms, pq.neg, con.mode, total, elapsed_ms)},
            {"note", literal_note(pq)},
            {"limited", total > returned},
            {"max_results", cfg.max_results}};
  } catch (const DatabaseError& e) {
    if (!is_operational(e.code())) throw;
    return {{"ok", false}, {"message", std::string("検索できませんでした: ") + e.what()}};
  }
}

}  // namespace

void log_search(std::string_view q, std::int64_t total, std::int64_t elapsed_ms) {
  settings::log("[search] \"" + settings::cut_for_log(q) + "\" → " + std::to_string(total) + " 件（" +
                std::to_string(elapsed_ms) + " ms）");
}

json search(std::string_view q, const SearchOptions& opts) {
  if (std::string why = query_refusal(q); !why.empty()) return {{"ok", false}, {"message", why}};
  const settings::Settings cfg = settings::read_ini();
  const auto t0 = std::chrono::steady_clock::now();
  const ParsedQuery pq = parse_query(q);
  if (pq.groups.empty() && pq.neg.empty() && !opts.browse) {
    return {{"ok", true}, {"items", json::array()}, {"total", 0}, {"terms", json::array()}, {"empty", true}};
  }
  index::Con con = index::connect(cfg);
  // An index of an older text form is asked in the form its texts are in.
  if (index::norm_rules(con.text_form) != extract::NORM_RULES) {
    return answer(con, cfg, t0, q, parse_query(q, index::norm_rules(con.text_form)), opts);
  }
  return answer(con, cfg, t0, q, pq, opts);
}

}  // namespace quarvel::search

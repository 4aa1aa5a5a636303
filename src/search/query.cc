/*
 * Turns what the user typed and chose into a parameterised SQL condition. parse_query() splits the
 * normalised text into OR-groups of AND-terms plus exclusions; build_where() then has term_sql()
 * express each term through a prepared table, the full-text index or a plain scan, and adds the
 * filters. User text reaches the statement only as bound values, so the order of values must
 * follow the order of question marks. query_refusal() parses the text by itself to check its
 * limits, and literal_note() explains signs that were searched for as ordinary characters.
 */
#include "search/query.h"

#include <algorithm>

#include "common/unicode.h"
#include "extract/norm.h"
#include "index/bi_tokens.h"
#include "index/database.h"
#include "index/kinds.h"
#include "platform/clock.h"

namespace quarvel::search {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whitespace after NFKC: ASCII blanks and the few Unicode spaces NFKC leaves alone (line and
// paragraph separators, the ogham space mark, NEL). The ideographic space has become a plain
// blank by then.
std::size_t space_len(std::string_view s, std::size_t i) {
  // Gives the length in bytes of the blank at `i`, or 0 when there is none. `i` must lie inside
  // the text; the comparisons below stop at its end by themselves.
  if (is_space(s[i])) return 1;
  if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0 ||
      s.compare(i, 3, "\xE1\x9A\x80") == 0) {
    return 3;
  }
  if (s.compare(i, 2, "\xC2\x85") == 0) return 2;
  return 0;
}

std::string strip(std::string_view s) { return std::string(trim(s)); }

std::string string_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Reads each field only if it has the expected type; otherwise the default stands, so malformed
// input never throws here. Unknown kinds are kept and sorted out later by build_where().
SearchOptions options_from_json(const nlohmann::json& j) {
  SearchOptions o;
  if (!j.is_object()) return o;
  if (std::string s = string_field(j, "sort"); !s.empty()) o.sort = s;
  if (auto it = j.find("browse"); it != j.end() && it->is_boolean()) o.browse = it->get<bool>();
  if (auto it = j.find("quiet"); it != j.end() && it->is_boolean()) o.quiet = it->get<bool>();
  if (auto it = j.find("kinds"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) {
      if (k.is_string()) o.kinds.push_back(k.get<std::string>());
    }
  }
  if (std::string s = string_field(j, "period"); !s.empty()) o.period = s;
  o.root = string_field(j, "root");
  o.path_filter = string_field(j, "path_filter");
  return o;
}

// Only SQL text from the table is returned, never the caller's key; an unknown key sorts by newest
// first.
std::string_view sort_sql(std::string_view key) {
  for (auto [k, sql] : SORTS) {
    if (k == key) return sql;
  }
  return "f.mtime DESC";
}

// As an example, `a b OR "c d" NOT e -f` gives the groups {a, b} and {c d} with e and f excluded.
// Terms within a group must all match, and one matching group is enough.
ParsedQuery parse_query(std::string_view q, int rules) {
  const std::string text = strip(extract::norm(q, rules));
  std::vector<std::vector<std::string>> groups(1);
  std::vector<std::string> neg;
  std::string literal;
  bool exclude = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = space_len(text, i)) {
      i += n;
      continue;
    }
    std::string term;
    bool phrase = false;
    // A quote opens a phrase only at the start of a term and only if another quote follows.
    // Otherwise it stays part of the word and is noted in `literal`.
    std::size_t close = text[i] == '"' ? text.find('"', i + 1) : std::string::npos;
    if (close != std::string::npos) {
      term = strip(std::string_view(text).substr(i + 1, close - i - 1));
      phrase = true;
      i = close + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && !space_len(text, end)) ++end;
      term = text.substr(i, end - i);
      i = end;
    }
    // Operators and signs are looked at only outside quotes, so a quoted "OR" is searched for as a
    // word. Each sign is noted once, however often it occurs.
    if (!phrase) {
      for (const char sign : {'"', '(', ')', '*'}) {
        if (term.find(sign) != std::string::npos && literal.find(sign) == std::string::npos) literal += sign;
      }
      const std::string op = upper_ascii(term);
      if (op == "OR" || op == "|") {
        groups.emplace_back();
        continue;
      }
      if (op == "AND") continue;
      if (op == "NOT") {
        exclude = true;
        continue;
      }
      // A lone "-" is too short to exclude anything and remains an ordinary term.
      if (term.size() > 1 && term[0] == '-') {
        neg.push_back(term.substr(1));
        continue;
      }
    }
    // An empty pair of quotes ends up here and adds nothing.
    if (term.empty()) continue;
    // A line break typed inside quotes is matched as the texts' line breaks are.
    if (term.find('\n') != std::string::npos) term = extract::match_form(term);
    if (exclude) {
      neg.push_back(std::move(term));
      exclude = false;
    } else {
      groups.back().push_back(std::move(term));
    }
  }
  // A leading, trailing or doubled OR leaves empty groups: `OR a` gives {} and {a}, and only {a}
  // stays. A query made of exclusions alone ends with no groups.
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  return {std::move(groups), std::move(neg), std::move(literal)};
}

std::string literal_note(const ParsedQuery& pq) {
  if (pq.literal.empty()) return {};
  std::string signs, why;
  for (const char sign : pq.literal) signs += "「" + std::string(1, sign) + "」";
  // Reasons are joined by "。", and both brackets share one, so "(" and ")" together are explained
  // once.
  auto add = [&why](std::string_view reason) { why += (why.empty() ? "" : "。") + std::string(reason); };
  if (pq.literal.find('"') != std::string::npos) add("\" が閉じていません");
  if (pq.literal.find_first_of("()") != std::string::npos) add("かっこで語をまとめる書き方はありません");
  if (pq.literal.find('*') != std::string::npos) add("* を付けなくても語の一部で当たります");
  return signs + "は文字としてそのまま探しました（" + why + "）";
}

// Returns the message to show, or an empty string when the query is accepted. Length is checked
// before parsing, so an overlong text is never split; excluded terms count towards the limit too.
std::string query_refusal(std::string_view q) {
  const std::size_t chars = count_chars(q);
  if (chars > MAX_QUERY_CHARS) {
    return "検索語が長すぎます（" + std::to_string(chars) + " 文字）。" + std::to_string(MAX_QUERY_CHARS) +
           " 文字・" + std::to_string(MAX_QUERY_TERMS) + " 語までにしてください";
  }
  const ParsedQuery pq = parse_query(q);
  std::size_t terms = pq.neg.size();
  for (const auto& g : pq.groups) terms += g.size();
  if (terms > MAX_QUERY_TERMS) {
    return "検索語が多すぎます（" + std::to_string(terms) + " 語）。" + std::to_string(MAX_QUERY_CHARS) +
           " 文字・" + std::to_string(MAX_QUERY_TERMS) + " 語までにしてください";
  }
  return {};
}

// Counted in characters, not bytes. A shorter term yields no complete token to look up, so
// index_match() declines it.
std::size_t min_len(std::string_view mode) { return mode == index::TRIGRAM ? 3 : 2; }

// Makes a "contains" pattern in which the wildcards are literal: `50%_a` becomes `%50\%\_a%`. The
// backslash is escaped as well, because build_where() names it as the ESCAPE character.
std::string like(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace {

// `text` as one FTS5 phrase: in double quotes, a quote inside doubled.
std::string fts_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> index_match(const std::string& term, std::string_view mode,
                                                                index::PairForm pair_form) {
  const std::size_t len = count_chars(term);
  if (len < min_len(mode)) return std::nullopt;
  const bool bigram = mode != index::TRIGRAM;
  // In the stored form the term is split by bi_tokens() here, before it is quoted.
  if (bigram && pair_form == index::PairForm::stored) return std::pair{std::string("docs_bi"), "\"" + index::bi_tokens(term) + "\""};
  // One phrase of the whole term: both tokenizers turn it into the term's overlapping trigrams or
  // pairs, which match exactly where the term occurs. A quote is doubled inside the phrase. In the
  // triples form a term ending in two ASCII characters no triple covers ends in a prefix token.
  std::string phrase = fts_phrase(term);
  if (bigram && pair_form == index::PairForm::triples && index::open_ended(term)) phrase += '*';
  return std::pair{std::string(mode == index::TRIGRAM ? "docs" : "docs_bi"), phrase};
}

// Covers a long term with fewer index lookups by skipping tokens that overlap. If it gave four
// tokens of three characters, i would go from 0 to 3, and the first and last would be used instead
// of all four. The AND only requires all tiles to be in the row, not side by side; `at` keeps
// their places in the order of the phrases.
std::optional<Tiles> index_tiles(const std::string& term, std::string_view mode, index::PairForm pair_form) {
  if (mode == index::TRIGRAM || pair_form != index::PairForm::triples) return std::nullopt;
  const std::vector<index::TermToken> tokens = index::term_tokens(term);
  // With two tokens the first and last are already all of them, so nothing would be saved. This
  // also keeps back() away from an empty vector.
  if (tokens.size() < 3) return std::nullopt;
  Tiles tiles;
  auto add = [&](const index::TermToken& token) {
    std::string phrase = fts_phrase(token.text);
    if (&token == &tokens.back() && index::open_ended(term)) phrase += '*';
    if (!tiles.at.empty()) tiles.match += " AND ";
    tiles.match += phrase;
    tiles.at.push_back(token.at);
  };
  // A token holds two or three characters; the next tile begins where the last one ends.
  for (std::size_t i = 0; i + 1 < tokens.size(); i += count_chars(tokens[i].text)) add(tokens[i]);
  // Added apart from the loop, which stops short of it, so the term's end is always covered and
  // this token appears exactly once.
  add(tokens.back());
  if (tiles.at.size() == tokens.size()) return std::nullopt;
  return tiles;
}

// Tries the cheapest source first: a temp table already filled for this term, then the index, then
// holds() on every row for terms too short to index. The values returned match the question marks
// in the SQL one for one, which is why the scan passes the term twice.
std::pair<std::string, std::vector<Value>> term_sql(const std::string& term, std::string_view mode,
                                                    const TermSource& source) {
  if (source.matched) {
    if (auto it = source.matched->find(term); it != source.matched->end()) {
      return {"f.id IN (SELECT id FROM temp." + it->second + ")", {}};
    }
  }
  if (auto match = index_match(term, mode, source.pair_form)) {
    const std::string& table = match->first;
    return {"f.id IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?)", {match->second}};
  }
  const std::string table = mode == index::TRIGRAM ? "docs" : "docs_store";
  return {"f.id IN (SELECT rowid FROM " + table + " WHERE holds(body, ?) OR holds(name, ?))", {term, term}};
}

// Each block appends its condition and its values together, which keeps the two in step. Groups
// {a, b} and {c} with d excluded give ` WHERE ((A AND B) OR (C)) AND NOT D`, where each letter
// stands for that term's SQL.
Clause build_where(const std::vector<std::vector<std::string>>& groups,
                   const std::vector<std::string>& neg, const SearchOptions& opts,
                   std::string_view mode, const TermSource& source) {
  std::vector<std::string> parts;
  std::vector<Value> values;
  auto add_values = [&](std::vector<Value>&& v) {
    values.insert(values.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  };
  if (!groups.empty()) {
    std::string any;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::string all;
      for (std::size_t t = 0; t < groups[g].size(); ++t) {
        auto [sql, v] = term_sql(groups[g][t], mode, source);
        all += (t ? " AND " : "") + sql;
        add_values(std::move(v));
      }
      any += (g ? " OR (" : "(") + all + ")";
    }
    // AND binds tighter than OR, so without the outer brackets the later filters would apply to
    // the last group only.
    parts.push_back("(" + any + ")");
  }
  for (const std::string& term : neg) {
    auto [sql, v] = term_sql(term, mode, source);
    parts.push_back("NOT " + sql);
    add_values(std::move(v));
  }
  std::vector<std::string> kinds;
  // Unknown kinds are dropped; if none is left, the search is not limited by kind.
  for (const std::string& k : opts.kinds) {
    const bool known = std::any_of(std::begin(index::KIND_LABEL), std::end(index::KIND_LABEL),
                                   [&](const auto& kl) { return kl.first == k; });
    if (known) kinds.push_back(k);
  }
  if (!kinds.empty()) {
    std::string marks;
    for (std::size_t i = 0; i < kinds.size(); ++i) marks += i ? ",?" : "?";
    parts.push_back("f.kind IN (" + marks + ")");
    for (std::string& k : kinds) values.emplace_back(std::move(k));
  }
  // A period that is not in the table adds no condition. One of 7 days sets the limit 604,800
  // seconds before now.
  for (auto [key, days] : PERIODS) {
    if (key == opts.period) {
      parts.push_back("f.mtime >= ?");
      values.emplace_back(platform::now_seconds() - days * 86400.0);
    }
  }
  if (!opts.root.empty()) {
    parts.push_back("f.root = ?");
    values.emplace_back(opts.root);
  }
  if (std::string filter = strip(opts.path_filter); !filter.empty()) {
    parts.push_back("f.path LIKE ? ESCAPE '\\'");
    values.emplace_back(like(filter));
  }
  Clause clause;
  // With no conditions the SQL stays empty, without a dangling WHERE.
  for (std::size_t i = 0; i < parts.size(); ++i) clause.sql += (i ? " AND " : " WHERE ") + parts[i];
  clause.values = std::move(values);
  return clause;
}

}  // namespace quarvel::search

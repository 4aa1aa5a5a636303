// The query language (words, OR, NOT, "-", quoted phrases) and the SQL condition that answers a
// parsed query in either index mode with the page's filters. User text only ever travels as bound
// values. Pure functions apart from reading the clock; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "extract/norm.h"
#include "index/fts.h"

namespace quarvel::search {

struct ParsedQuery {
  std::vector<std::vector<std::string>> groups;  // OR of ANDs; no group is empty
  std::vector<std::string> neg;                  // excluded terms of the whole query
  // The signs among " ( ) * that stand in unquoted terms and so are searched for as characters
  // (a quote left open, brackets, a star), each once, in the order met.
  std::string literal;
};

// A note for the user when the query holds signs that are searched for as characters (see
// ParsedQuery::literal), so that a 0 that comes of them is not a silent surprise; "" when none.
std::string literal_note(const ParsedQuery& pq);

// The options the page sends with a search. Missing, empty or false fields mean the defaults.
struct SearchOptions {
  std::string sort = "score";
  bool browse = false;
  std::vector<std::string> kinds;
  std::string period = "all";
  std::string root;
  std::string path_filter;
  // No "[search]" line in the log: a search made while the user types, which the page logs with
  // log_search once the query settles, so that the log keeps one line per query a user meant.
  bool quiet = false;
};

// Reads the options record leniently: fields of the wrong type count as missing.
SearchOptions options_from_json(const nlohmann::json& j);

inline constexpr std::pair<std::string_view, int> PERIODS[] = {
    {"1d", 1}, {"7d", 7}, {"30d", 30}, {"90d", 90}, {"365d", 365}};

// Sort keys and their fixed ORDER BY fragments over `files f`.
inline constexpr std::pair<std::string_view, std::string_view> SORTS[] = {
    {"mtime_desc", "f.mtime DESC"},
    {"mtime_asc", "f.mtime ASC"},
    {"name", "f.name COLLATE NOCASE ASC"},
    {"size_desc", "f.size DESC"},
    {"path", "f.path COLLATE NOCASE ASC"},
};

// The ORDER BY fragment of a sort key; newest first for anything else.
std::string_view sort_sql(std::string_view key);

// `rules`: the rules of norm the index's texts follow (index::norm_rules). Each term is in its
// matching form.
ParsedQuery parse_query(std::string_view q, int rules = extract::NORM_RULES);

// The largest query answered: a long pasted sentence fits with room to spare, while the cost of a
// query (its SQL, the FTS5 phrases, the snippet search) stays small and SQLite's limit on the depth
// of an expression is never reached.
inline constexpr std::size_t MAX_QUERY_CHARS = 1000;
inline constexpr std::size_t MAX_QUERY_TERMS = 100;

// Why a query is too large to answer, as the Japanese sentence for the user naming the limits, or
// "" when it is within MAX_QUERY_CHARS characters and MAX_QUERY_TERMS terms (words and exclusions).
std::string query_refusal(std::string_view q);

// Shortest term the full-text index of the mode answers: 3 for trigram, else 2.
std::size_t min_len(std::string_view mode);

// A bound value of a condition.
using Value = std::variant<std::string, double>;

struct Clause {
  std::string sql;  // "" or " WHERE ..."
  std::vector<Value> values;
};

// Where the rows of a term come from besides the mode: the form the bigram index holds its tokens
// in, and the terms a search already matched once, each kept in a temp table
// (id INTEGER PRIMARY KEY, hits) named here.
struct TermSource {
  index::PairForm pair_form = index::PairForm::triples;
  const std::map<std::string, std::string>* matched = nullptr;
};

// The full-text table of the mode and the bound MATCH value that finds `term`, or nothing when the
// term is shorter than the index answers.
std::optional<std::pair<std::string, std::string>> index_match(const std::string& term, std::string_view mode,
                                                                index::PairForm pair_form = index::PairForm::triples);

// A cheaper match of a term in the triples form: a few of its tokens that hold every character of
// it (the first, each next one beginning where those before it end, and the last), as the bound
// MATCH value of one-token phrases joined by AND, and the place of each in the term. A file holds
// the term where these sit at those places after one another (aligned_hits); the tokens between
// them then follow from the characters. Nothing when the term has no token to leave out.
struct Tiles {
  std::string match;
  std::vector<std::size_t> at;
};
std::optional<Tiles> index_tiles(const std::string& term, std::string_view mode, index::PairForm pair_form);

// The condition of one term and its bound values (one, or two for the scanning form).
std::pair<std::string, std::vector<Value>> term_sql(const std::string& term, std::string_view mode,
                                                    const TermSource& source = {});

// A LIKE pattern (escape character backslash) matching `text` literally as a substring.
std::string like(std::string_view text);

// The WHERE clause over `files f` for a parsed query and options in the connection's mode.
Clause build_where(const std::vector<std::vector<std::string>>& groups,
                   const std::vector<std::string>& neg, const SearchOptions& opts,
                   std::string_view mode, const TermSource& source = {});

}  // namespace quarvel::search

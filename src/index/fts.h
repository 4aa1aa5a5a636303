// The index's own full-text extensions, registered on every connection that touches the document
// tables: the pair tokenizer of the bigram mode and the hit counts used for matching and ranking.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace quarvel::index {

// The tokenizer of the bigram mode's table: each character of the lower-cased text starts one
// token, the UTF-8 bytes of it and the next character. Lower-casing is Unicode's simple mapping,
// one code point to one, exactly as ranking and snippets fold text; a malformed byte counts as
// U+FFFD.
//
// With the argument TRIPLES ("quarvel_pairs triples"), a character that begins three ASCII
// characters starts a token of all three instead. Pairs of Latin letters are few and each is
// everywhere ("er", "e "), so a word's pair lists are long; its triples' lists are short. A term
// then matches as the phrase of the tokens it starts, except where it ends in two ASCII
// characters not covered by a triple: a document has there either that pair or a triple beginning
// with it, so the phrase's last token is a prefix (see open_ended).
inline constexpr std::string_view PAIR_TOKENIZER = "quarvel_pairs";
inline constexpr std::string_view TRIPLES = "triples";
// With the further argument LINES ("quarvel_pairs triples lines"), the tokens are those of the
// text's matching form (extract::match_form): a phrase matches across a line break. A table made
// without it keeps tokenizing as it was made until the run renews it.
inline constexpr std::string_view LINES = "lines";

// The tokenizer of the trigram mode's table: SQLite's trigram tokenizer over the matching form.
inline constexpr std::string_view TRIGRAM_TOKENIZER = "quarvel_trigram";
// Stored in meta as "pair_tokenizer": a table made by another version is rebuilt from the stored
// bodies. Change it whenever the tokens of some text change. "1": pairs only.
inline constexpr std::string_view PAIR_TOKENIZER_VERSION = "2";

// How a bigram index holds its tokens. Each form is searched its own way until a run rebuilds the
// table in the current one (triples).
enum class PairForm {
  stored,   // pair tokens kept as hex text in a column of their own (before the tokenizer)
  pairs,    // the tokenizer without TRIPLES (version "1")
  triples,  // the current form
};

// True when the phrase of `term` in the triples form must end in a prefix token: its last two
// characters are ASCII and no triple of the term covers the last one.
bool open_ended(std::string_view term);

// One token of a term as a query in the triples form: the bytes of the term it is made of and the
// character it begins at. Each character of a text begins one token, so a token's character is
// also its place in a phrase of the term.
struct TermToken {
  std::string_view text;
  std::size_t at;
};
std::vector<TermToken> term_tokens(std::string_view term);

// The auxiliary function aligned_hits(table, name_column, places[, first_only]) for a query of
// one-token phrases, `places` the text "at_0 at_1 …": for the current row, the places p where each
// phrase i has an instance at p + at_i, all in one column; each counts 20 in column `name_column`
// and 1 in any other, as hit_count counts the instances of a phrase. With first_only true it stops
// at the first such place: whether there is one is all a condition needs.
inline constexpr std::string_view ALIGNED_HITS_FUNCTION = "aligned_hits";

// The auxiliary function hit_count(table, name_column): for the current row, every instance of
// the query's phrases counts 20 in column number `name_column` (the name) and 1 in any other.
inline constexpr std::string_view HIT_COUNT_FUNCTION = "hit_count";

// The SQL function holds(text, term): whether the matching form of `text` holds `term`, letter
// case ignored for ASCII letters only (as LIKE does). The scan for terms shorter than the index
// answers.
inline constexpr std::string_view HOLDS_FUNCTION = "holds";

// Registers the two tokenizers and the three functions on connection `db`. Throws DatabaseError when this SQLite has no FTS5.
void register_fts(sqlite3* db);

}  // namespace quarvel::index

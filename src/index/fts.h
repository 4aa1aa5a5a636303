// The index's own full-text extensions, registered on every connection that touches the document
// tables: the pair tokenizer of the bigram mode and the hit count used for ranking.
#pragma once

#include <sqlite3.h>

#include <string_view>

namespace quarvel::index {

// The tokenizer of the bigram mode's table: every two neighbouring characters of the lower-cased
// text form one token (their UTF-8 bytes). Lower-casing is Unicode's simple mapping, one code
// point to one, exactly as ranking and snippets fold text; a malformed byte counts as U+FFFD.
inline constexpr std::string_view PAIR_TOKENIZER = "quarvel_pairs";
// Stored in meta as "pair_tokenizer": a table made by another version is rebuilt from the stored
// bodies. Change it whenever the tokens of some text change.
inline constexpr std::string_view PAIR_TOKENIZER_VERSION = "1";

// The auxiliary function hit_count(table): for the current row, every instance of the query's
// phrases counts 20 in the first column (the name) and 1 in any other (the body).
inline constexpr std::string_view HIT_COUNT_FUNCTION = "hit_count";

// Registers both on connection `db`. Throws DatabaseError when this SQLite has no FTS5.
void register_fts(sqlite3* db);

// Feeds the pair tokens of `text` to `token` as the tokenizer does (for tests and tools).
// `token` returns SQLITE_OK to go on.
int pair_tokens(std::string_view text, void* ctx,
                int (*token)(void* ctx, int flags, const char* token, int size, int start, int end));

}  // namespace quarvel::index

// One search: parse, count, list in the chosen order or by score, cut snippets for the first page,
// log and time it. Also snippet cutting on its own for later pages. Each call opens and closes its
// own connection; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/database.h"
#include "search/query.h"
#include "settings/settings.h"

namespace quarvel::search {

// The hit terms: every group's terms in order, without later repeats of the same lower-case form.
std::vector<std::string> hit_terms(const std::vector<std::vector<std::string>>& groups);

// Up to `count` snippets of about `width` characters around the hit terms in `body`.
std::vector<std::string> make_snippets(std::string_view body, const std::vector<std::string>& terms,
                                       std::int64_t count, std::int64_t width);

// How often each term occurs in a body, in term order, where that is known (the index counts it).
using InBody = std::vector<std::optional<std::int64_t>>;

// The snippets make_snippets gives for a body of `body_size` bytes, made from its first bytes
// `head` (cut between characters), or nothing when they may need more of the body.
std::optional<std::vector<std::string>> snippets_from_head(std::string_view head, std::size_t body_size,
                                                           const std::vector<std::string>& terms, std::int64_t count,
                                                           std::int64_t width, const InBody& in_body = {});

// Sets "snippets" of each hit record (only "id" is read) from its stored body. `in_body` gives,
// where known, how often each term occurs in a file's body.
void fill_snippets(index::Con& con, nlohmann::json& items, const std::vector<std::string>& terms,
                   const settings::Settings& cfg, const std::map<std::int64_t, InBody>& in_body = {});

// The score of one file: occurrences of the hit terms in the body plus 20 times those in the name,
// all lower-cased, non-overlapping.
std::int64_t score(std::string_view name, std::string_view body,
                   const std::vector<std::string>& lowered_terms);

// The score ranking gives each file query `q` finds, by file id: the index's hit counts where they
// are exact, a scan of name and body otherwise. For checking ranking against a scan and for tools.
// Throws DatabaseError.
std::map<std::int64_t, std::int64_t> scores(std::string_view q);

// The SearchResult record in one of its three shapes. Database failures of the operational kind
// give the failure shape; other failures are thrown.
nlohmann::json search(std::string_view q, const SearchOptions& opts);

// Writes the "[search]" line of query `q` with its count and time, as every logged search does.
void log_search(std::string_view q, std::int64_t total, std::int64_t elapsed_ms);

// The slow-search warning, or "" when none is due.
std::string slow_warning(const std::vector<std::string>& terms, const std::vector<std::string>& neg,
                         std::string_view mode, std::int64_t total, std::int64_t elapsed_ms);

// Whether a SQLite failure is of the kind a search answers in its failure shape (busy, locked,
// missing table, refused query, I/O), as opposed to damage or misuse.
bool is_operational(int sqlite_code);

}  // namespace quarvel::search

// The index database quarvel.db: opening a connection in the stored index mode, the schema of both
// modes, storing and deleting documents, and the meta table. Each operation of the program opens
// its own Con; a Con is used by one thread at a time but may move between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.h"
#include "index/fts.h"
#include "settings/settings.h"

namespace quarvel::index {

inline constexpr std::string_view TRIGRAM = "trigram";
inline constexpr std::string_view BIGRAM = "bigram";

// The labels the page shows for the two modes.
std::string_view mode_label(std::string_view mode);
inline constexpr std::pair<std::string_view, std::string_view> MODE_LABEL[] = {
    {"trigram", "3文字ずつ"},
    {"bigram", "2文字ずつ"},
};

// A connection that knows the stored mode its document operations follow. Row changes gather in
// one write transaction until commit(); closing without a commit drops them.
struct Con {
  Database db;
  std::string mode;        // "trigram" or "bigram"
  std::string body_table;  // "docs" or "docs_store": where name and body are read back
  // Bigram mode only: the form docs_bi holds its tokens in (an older one is searched as it is until
  // the next run rebuilds it).
  PairForm pair_form = PairForm::triples;
  // The version of the form its texts are stored and indexed in (TEXT_FORM). An older index
  // answers in its own form until the next run renews it.
  int text_form = 0;

  void commit() { db.commit(); }
};

// What a user can do about a damaged index file.
inline constexpr std::string_view REBUILD_ADVICE =
    "［索引を作り直す］（コマンドでは quarvel index --rebuild）で作り直せます。今のファイルは消さずに脇へ移します";

// The version of the tables this program writes (SQLite's user_version). A file of a newer
// version is refused, never rewritten.
inline constexpr std::int64_t SCHEMA_VERSION = 1;

// The form of the stored texts and their index, recorded in meta as "text_form": 2, texts under
// norm's rules 2 (look-alikes folded) and indexed in their matching form (phrases across line
// breaks). An index without the key was written in form 1.
inline constexpr int TEXT_FORM = 2;
// The rules of norm that the texts of an index of form `text_form` follow, for its queries.
int norm_rules(int text_form);

// Opens quarvel.db at index_db_path(cfg) with WAL, synchronous NORMAL and a 30-second busy wait,
// creates what is missing (the file readable by its owner only) and settles the stored mode. When
// the file cannot be written it is opened read-only, so searching still works and writing fails
// with a clear text. Throws DatabaseError or FileError.
Con connect(const settings::Settings& cfg);
Con connect();

// Moves the index file and its journals aside under a new name (never deletes them), so that the
// next run builds a new index. Returns the new name, "" when there was no file. The caller holds
// the writer lock. Throws FileError.
std::string set_aside(const settings::Settings& cfg);

// Gives free pages back to the file system once they are at least RECLAIM_SHARE of the file and
// RECLAIM_MIN_BYTES: removing a folder or switching the mode otherwise leaves a file that never
// shrinks. An index made without incremental vacuum is rebuilt into that form by one VACUUM, which
// copies every row unchanged. Commits first. Returns the bytes given back (0 when it did nothing).
// Throws DatabaseError.
std::int64_t reclaim_space(Con& con);
inline constexpr double RECLAIM_SHARE = 0.25;

// Rewrites the full-text index of the connection's mode without the entries of removed documents
// (which a delete only marks), so that their pages come free. Commits.
void compact_index(Con& con);
inline constexpr std::int64_t RECLAIM_MIN_BYTES = 1024 * 1024;

// Stores the document of file id `fid` (normalised name and body). No document of that id may
// exist. The caller commits.
void doc_put(Con& con, std::int64_t fid, std::string_view name, std::string_view body);

// Deletes the documents of `ids`, in statements of at most 500 ids. The caller commits.
void doc_del(Con& con, std::span<const std::int64_t> ids);

// Removes documents whose files row is gone (a removed folder leaves them behind; so did a fault of
// an older version) and returns how many were removed. With `step`, commits every slice and calls
// step(done, total) after it; step returns false to stop (the rest stays for the next time).
// Without it, the caller commits.
std::int64_t heal_orphans(Con& con, const std::function<bool(std::int64_t, std::int64_t)>& step = {});

// Whether the index must be renewed from its stored texts: it was written in an older text form,
// or (bigram) holds stored pair tokens or was made by another version of the pair tokenizer.
bool pairs_outdated(Con& con);

// The column of the file name in the connection's full-text table: (name, body) in trigram mode
// and the older pair forms, (body, name) in the current one.
int name_column(const Con& con);
// Renews the index from its stored texts (docs_store, or docs in trigram mode) into a new table in
// the current form, the texts brought to the current rules of norm on the way, calling
// step(done, total) after every slice (false stops: the old table stays as it was), then puts it
// in place of the old one. Returns whether it finished. Commits.
bool rebuild_pairs(Con& con, const std::function<bool(std::int64_t, std::int64_t)>& step);

// The lock file that one index writer at a time holds, across every process over the same index.
std::filesystem::path writer_lock_path(const settings::Settings& cfg);
// Whether another holder (another process, or another writer in this one) has the index now.
bool writer_busy(const settings::Settings& cfg);

std::string meta_get(Con& con, std::string_view k, std::string_view fallback = {});
void meta_set(Con& con, std::string_view k, std::string_view v);

// The most ids one delete statement carries.
inline constexpr std::size_t DELETE_SLICE = 500;

namespace detail {
// Creates the document tables of `mode` where missing / drops them where present.
void make_doc_tables(Database& db, std::string_view mode);
void drop_doc_tables(Database& db, std::string_view mode);
}  // namespace detail

}  // namespace quarvel::index

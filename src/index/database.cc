#include "index/database.h"

#include <algorithm>
#include <vector>

#include "extract/norm.h"
#include "index/bi_tokens.h"
#include "index/fts.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/paths.h"

namespace quarvel::index {
namespace {

// Paths are unique under the system's own rule for telling two paths apart (path_collation).
constexpr std::string_view DDL = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  path TEXT UNIQUE COLLATE @PATH_COLLATION@,
  root TEXT,
  name TEXT,
  ext TEXT,
  kind TEXT,
  size INTEGER,
  mtime REAL,
  indexed REAL,
  status TEXT,
  note TEXT,
  chars INTEGER
);
CREATE INDEX IF NOT EXISTS files_root ON files(root);
CREATE INDEX IF NOT EXISTS files_mtime ON files(mtime);
CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT);
)sql";

// The bigram index: the pair tokens of name and body, read from docs_store by the pair tokenizer.
// Nothing but the index itself is stored; rows are deleted by handing back the stored text. The
// body comes first: FTS5 marks a file's entry of a token in any later column with the column's
// number, two bytes more in nearly every entry if the body came second.
void make_pair_table(Database& db, std::string_view table) {
  const std::string name(table);
  db.exec("CREATE VIRTUAL TABLE " + name +
          " USING fts5(body, name, content='docs_store', content_rowid='rowid', tokenize='" +
          std::string(PAIR_TOKENIZER) + " " + std::string(TRIPLES) + " " + std::string(LINES) + "')");
  // Three-character tokens make many short lists, and merging them as often as FTS5 does by
  // default (every 4 segments of a level) cost a full run about a tenth more time; 8 still keeps
  // the number of segments a search looks into small.
  db.exec("INSERT INTO " + name + "(" + name + ", rank) VALUES ('automerge', 8)");
}

void make_trigram_table(Database& db, std::string_view table) {
  db.exec("CREATE VIRTUAL TABLE " + std::string(table) + " USING fts5(name, body, tokenize='" +
          std::string(TRIGRAM_TOKENIZER) + "')");
}

void set_pair_version(Database& db) {
  db.prepare("INSERT OR REPLACE INTO meta(k, v) VALUES ('pair_tokenizer', ?)").bind(1, PAIR_TOKENIZER_VERSION).run();
}

void set_text_form(Database& db) {
  db.prepare("INSERT OR REPLACE INTO meta(k, v) VALUES ('text_form', ?)").bind(1, std::to_string(TEXT_FORM)).run();
}

// lookalikes(text): the text with norm's look-alikes folded, or NULL when it has none. Texts of
// form 1 are norm's rules 1; folding them gives rules 2 exactly.
void lookalikes_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* p = sqlite3_value_text(argv[0]);
  if (p == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (!extract::fold_lookalikes(text)) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string_view mode_label(std::string_view mode) {
  for (auto [m, label] : MODE_LABEL) {
    if (m == mode) return label;
  }
  return mode;
}

namespace detail {

void make_doc_tables(Database& db, std::string_view mode) {
  if (mode == TRIGRAM) {
    if (db.has_object("docs")) return;
    make_trigram_table(db, "docs");
    set_text_form(db);
    return;
  }
  const bool texts = db.has_object("docs_store");
  db.exec("CREATE TABLE IF NOT EXISTS docs_store (rowid INTEGER PRIMARY KEY, name TEXT, body TEXT)");
  if (db.has_object("docs_bi")) return;
  make_pair_table(db, "docs_bi");
  set_pair_version(db);
  // Stored texts without their index are renewed with it; new ones are of this form.
  if (!texts) set_text_form(db);
}

void drop_doc_tables(Database& db, std::string_view mode) {
  if (mode == TRIGRAM) {
    db.exec("DROP TABLE IF EXISTS docs");
  } else {
    db.exec("DROP TABLE IF EXISTS docs_bi");
    db.exec("DROP TABLE IF EXISTS docs_bi_next");
    db.exec("DROP TABLE IF EXISTS docs_store");
  }
}

}  // namespace detail

namespace {

Con settle_mode(Con con, const settings::Settings& cfg, bool writable) {
  std::string mode = meta_get(con, "index_mode");
  if (mode != TRIGRAM && mode != BIGRAM) {
    // An index made before the mode was recorded has a docs table and is trigram.
    mode = con.db.has_object("docs") ? std::string(TRIGRAM) : cfg.index_mode;
    if (writable) {
      meta_set(con, "index_mode", mode);
      con.commit();
    }
  }
  con.mode = mode;
  con.body_table = mode == TRIGRAM ? "docs" : "docs_store";
  if (writable) detail::make_doc_tables(con.db, mode);
  if (mode == BIGRAM && con.db.has_object("docs_bi")) {
    const std::string version = meta_get(con, "pair_tokenizer");
    con.pair_form = version.empty() ? PairForm::stored : version == "1" ? PairForm::pairs : PairForm::triples;
  }
  const std::string form = meta_get(con, "text_form");
  con.text_form = form.empty() ? 1 : std::atoi(form.c_str());
  return con;
}

// A file written by a newer version may hold tables this one would misread or destroy. Returns
// the file's version.
std::int64_t check_version(Database& db, const std::filesystem::path& path) {
  Statement st = db.prepare("PRAGMA user_version");
  const std::int64_t version = st.step() ? st.column_int(0) : 0;
  if (version > SCHEMA_VERSION) {
    throw Failure("DatabaseError",
                  "索引ファイルはこの版より新しい Kelmora で作られています。この版では使えません"
                  "（ファイルはそのままにしてあります）: " + path.string());
  }
  return version;
}

void register_lookalikes(Database& db) {
  db.check(sqlite3_create_function_v2(db.handle(), "lookalikes", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      lookalikes_function, nullptr, nullptr, nullptr));
}

Con open_writable(const std::filesystem::path& path, const settings::Settings& cfg) {
  // The index holds the text of every indexed file: only its owner may read it. SQLite gives the
  // journals the mode of the main file.
  platform::create_private_file(path);
  Con con{Database(path), {}, {}};
  register_fts(con.db.handle());
  register_lookalikes(con.db);
  sqlite3_busy_timeout(con.db.handle(), 30000);
  const std::int64_t version = check_version(con.db, path);
  // Only a new file can take this mode directly, and only before it turns to WAL; older files
  // are converted by reclaim_space.
  if (!con.db.has_object("files")) con.db.exec("PRAGMA auto_vacuum=INCREMENTAL");
  con.db.exec("PRAGMA journal_mode=WAL");
  con.db.exec("PRAGMA synchronous=NORMAL");
  std::string ddl(DDL);
  ddl.replace(ddl.find("@PATH_COLLATION@"), 16, platform::path_collation());
  con.db.exec(ddl);
  // Written only when it changes: a write would wait for a writer that holds the index.
  if (version != SCHEMA_VERSION) con.db.exec("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION));
  return settle_mode(std::move(con), cfg, true);
}

// Searching must work where the index cannot be written (a read-only folder or file).
Con open_read_only(const std::filesystem::path& path, const settings::Settings& cfg) {
  for (Database::ReadOnly how : {Database::ReadOnly::yes, Database::ReadOnly::immutable}) {
    try {
      Con con{Database(path, how), {}, {}};
      register_fts(con.db.handle());
      sqlite3_busy_timeout(con.db.handle(), 30000);
      check_version(con.db, path);
      return settle_mode(std::move(con), cfg, false);
    } catch (const DatabaseError& e) {
      // Without write access to the folder, a write-ahead log cannot be shared: read the file as
      // it stands instead.
      if (how == Database::ReadOnly::immutable || (e.code() != SQLITE_CANTOPEN && e.code() != SQLITE_READONLY)) {
        throw;
      }
    }
  }
  throw Failure("DatabaseError", "索引ファイルを開けません: " + path.string());
}

}  // namespace

Con connect(const settings::Settings& cfg) {
  const std::filesystem::path path = settings::index_db_path(cfg);
  try {
    return open_writable(path, cfg);
  } catch (const DatabaseError& e) {
    std::error_code ec;
    const bool read_only = e.code() == SQLITE_READONLY || e.code() == SQLITE_CANTOPEN ||
                           e.code() == SQLITE_PERM || e.code() == SQLITE_AUTH;
    if (!read_only || !std::filesystem::exists(path, ec)) throw;
  } catch (const Failure& f) {
    std::error_code ec;
    if (f.kind() != "FileError" || !std::filesystem::exists(path, ec)) throw;
  }
  return open_read_only(path, cfg);
}

std::string set_aside(const settings::Settings& cfg) {
  const std::filesystem::path path = settings::index_db_path(cfg);
  std::string stamp = platform::local_time_text(platform::now_seconds(), "%Y%m%d-%H%M%S");
  std::filesystem::path aside = path;
  aside += platform::os_path(".壊れた索引-" + stamp);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::filesystem::rename(path, aside, ec);
  if (ec) throw file_error("索引ファイルを脇へ移せません（" + path.string() + "）", ec.value());
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path from = path, to = aside;
    from += journal;
    to += journal;
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
  }
  return aside.string();
}

Con connect() { return connect(settings::read_ini()); }

namespace {

std::int64_t pragma_int(Database& db, std::string_view name) {
  Statement st = db.prepare("PRAGMA " + std::string(name));
  return st.step() ? st.column_int(0) : 0;
}

}  // namespace

std::int64_t reclaim_space(Con& con) {
  con.commit();
  const std::int64_t page = pragma_int(con.db, "page_size");
  const std::int64_t pages = pragma_int(con.db, "page_count");
  const std::int64_t free = pragma_int(con.db, "freelist_count");
  if (free * page < RECLAIM_MIN_BYTES || static_cast<double>(free) < RECLAIM_SHARE * static_cast<double>(pages)) {
    return 0;
  }
  if (pragma_int(con.db, "auto_vacuum") != 2) {
    con.db.exec("PRAGMA auto_vacuum=INCREMENTAL");
    con.db.exec("VACUUM");
  } else {
    con.db.exec("PRAGMA incremental_vacuum");
  }
  // The pages leave the file only when the journal is written back into it.
  con.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return (pages - pragma_int(con.db, "page_count")) * page;
}

namespace {

std::string marks_for(std::size_t n) {
  std::string marks;
  for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  return marks;
}

// Whether a document of id `fid` is stored: one left behind by a removed folder may carry the id a
// new file is given.
bool doc_exists(Con& con, std::int64_t fid) {
  Statement st = con.db.prepare("SELECT 1 FROM " + con.body_table + " WHERE rowid = ?");
  st.bind(1, fid);
  return st.step();
}

}  // namespace

void compact_index(Con& con) {
  const std::string table = con.mode == TRIGRAM ? "docs" : "docs_bi";
  con.db.begin_write();
  con.db.exec("INSERT INTO " + table + "(" + table + ") VALUES ('optimize')");
  con.commit();
}

void doc_put(Con& con, std::int64_t fid, std::string_view name, std::string_view body) {
  con.db.begin_write();
  if (doc_exists(con, fid)) {
    const std::int64_t ids[] = {fid};
    doc_del(con, ids);
  }
  if (con.mode == TRIGRAM) {
    con.db.prepare("INSERT INTO docs(rowid, name, body) VALUES (?, ?, ?)")
        .bind(1, fid)
        .bind(2, name)
        .bind(3, body)
        .run();
    return;
  }
  con.db.prepare("INSERT INTO docs_store(rowid, name, body) VALUES (?, ?, ?)")
      .bind(1, fid)
      .bind(2, name)
      .bind(3, body)
      .run();
  if (con.pair_form != PairForm::stored) {
    con.db.prepare("INSERT INTO docs_bi(rowid, name, body) VALUES (?, ?, ?)")
        .bind(1, fid)
        .bind(2, name)
        .bind(3, body)
        .run();
    return;
  }
  std::string tok = bi_tokens(name);
  tok += " zz ";
  tok += bi_tokens(body);
  con.db.prepare("INSERT INTO docs_bi(rowid, tok) VALUES (?, ?)").bind(1, fid).bind(2, tok).run();
}

namespace {

// The pair index learns which tokens to drop from the text it was given, so it is handed each
// stored text before that goes. One row per statement on purpose: an INSERT ... SELECT opens a
// statement savepoint, and at every savepoint FTS5 writes its pending tokens out as a segment of
// their own, which during a run turned every saved file into a segment to merge later.
void forget_stored_texts(Con& con, std::span<const std::int64_t> ids, const std::string& marks) {
  Statement stored = con.db.prepare("SELECT rowid, name, body FROM docs_store WHERE rowid IN (" + marks + ")");
  for (std::size_t i = 0; i < ids.size(); ++i) stored.bind(static_cast<int>(i + 1), ids[i]);
  Statement forget = con.db.prepare("INSERT INTO docs_bi(docs_bi, rowid, name, body) VALUES ('delete', ?, ?, ?)");
  while (stored.step()) {
    forget.bind(1, stored.column_int(0))
        .bind(2, stored.column_view(1))
        .bind(3, stored.column_view(2))
        .run();
  }
}

}  // namespace

void doc_del(Con& con, std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  con.db.begin_write();
  for (std::size_t start = 0; start < ids.size(); start += DELETE_SLICE) {
    std::span<const std::int64_t> slice = ids.subspan(start, std::min(DELETE_SLICE, ids.size() - start));
    const std::string marks = marks_for(slice.size());
    std::vector<std::string> statements;
    if (con.mode == TRIGRAM) {
      statements = {"DELETE FROM docs WHERE rowid IN (" + marks + ")"};
    } else if (con.pair_form == PairForm::stored) {
      statements = {"DELETE FROM docs_bi WHERE rowid IN (" + marks + ")",
                    "DELETE FROM docs_store WHERE rowid IN (" + marks + ")"};
    } else {
      forget_stored_texts(con, slice, marks);
      statements = {"DELETE FROM docs_store WHERE rowid IN (" + marks + ")"};
    }
    for (const std::string& sql : statements) {
      Statement st = con.db.prepare(sql);
      for (std::size_t i = 0; i < slice.size(); ++i) st.bind(static_cast<int>(i + 1), slice[i]);
      st.run();
    }
  }
}

std::int64_t heal_orphans(Con& con, const std::function<bool(std::int64_t, std::int64_t)>& step) {
  // The size table of each full-text table holds one small row per document: cheap to scan.
  const std::string sizes = con.mode == TRIGRAM ? "docs_docsize" : "docs_bi_docsize";
  std::vector<std::int64_t> ids;
  if (con.db.has_object(sizes)) {
    Statement st = con.db.prepare("SELECT id FROM " + sizes + " WHERE id NOT IN (SELECT id FROM files)");
    while (st.step()) ids.push_back(st.column_int(0));
  }
  const auto total = static_cast<std::int64_t>(ids.size());
  if (!step) {
    doc_del(con, ids);
    return total;
  }
  std::int64_t done = 0;
  for (std::size_t start = 0; start < ids.size(); start += DELETE_SLICE) {
    const std::size_t n = std::min(DELETE_SLICE, ids.size() - start);
    doc_del(con, std::span<const std::int64_t>(ids).subspan(start, n));
    con.commit();
    done += static_cast<std::int64_t>(n);
    if (!step(done, total)) break;
  }
  return done;
}

int name_column(const Con& con) {
  return con.mode != TRIGRAM && con.pair_form == PairForm::triples ? 1 : 0;
}

int norm_rules(int text_form) { return text_form >= 2 ? extract::NORM_RULES : 1; }

bool pairs_outdated(Con& con) {
  if (con.text_form < TEXT_FORM && con.db.has_object(con.mode == TRIGRAM ? "docs" : "docs_bi")) return true;
  return con.mode == BIGRAM && con.db.has_object("docs_bi") &&
         meta_get(con, "pair_tokenizer") != PAIR_TOKENIZER_VERSION;
}

bool rebuild_pairs(Con& con, const std::function<bool(std::int64_t, std::int64_t)>& step) {
  const bool trigram = con.mode == TRIGRAM;
  const std::string texts = trigram ? "docs" : "docs_store";
  const std::string table = trigram ? "docs" : "docs_bi";
  const std::string next = table + "_next";
  // Texts of an older form are brought to the current rules as they are copied; in bigram mode
  // the stored texts themselves change only at the end, with the new index in place.
  const bool refold = con.text_form < 2;
  con.db.begin_write();
  con.db.exec("DROP TABLE IF EXISTS " + next);
  if (trigram) {
    make_trigram_table(con.db, next);
  } else {
    make_pair_table(con.db, next);
  }
  std::int64_t total = 0;
  {
    Statement st = con.db.prepare("SELECT count(*) FROM " + texts);
    if (st.step()) total = st.column_int(0);
  }
  bool stopped = false;
  {
    Statement slice_end = con.db.prepare("SELECT max(rowid), count(*) FROM (SELECT rowid FROM " + texts +
                                         " WHERE rowid > ? ORDER BY rowid LIMIT 500)");
    const std::string name = refold ? "coalesce(lookalikes(name), name)" : "name";
    const std::string body = refold ? "coalesce(lookalikes(body), body)" : "body";
    Statement fill = con.db.prepare("INSERT INTO " + next + "(rowid, name, body) SELECT rowid, " + name + ", " + body +
                                    " FROM " + texts + " WHERE rowid > ? AND rowid <= ?");
    std::int64_t last = 0, done = 0;
    while (!stopped) {
      slice_end.bind(1, last);
      const bool more = slice_end.step() && slice_end.column_int(1) > 0;
      const std::int64_t to = slice_end.column_int(0);
      if (more) done += slice_end.column_int(1);
      slice_end.reset();
      if (!more) break;
      fill.bind(1, last).bind(2, to).run();
      last = to;
      con.commit();
      stopped = !step(done, total);
      con.db.begin_write();
    }
  }
  if (stopped) {
    con.db.exec("DROP TABLE IF EXISTS " + next);
    con.commit();
    return false;
  }
  con.db.exec("DROP TABLE IF EXISTS " + table);
  if (refold && !trigram) {
    con.db.exec(
        "UPDATE docs_store SET name = coalesce(lookalikes(name), name), body = coalesce(lookalikes(body), body) "
        "WHERE lookalikes(name) IS NOT NULL OR lookalikes(body) IS NOT NULL");
  }
  con.db.exec("ALTER TABLE " + next + " RENAME TO " + table);
  if (!trigram) set_pair_version(con.db);
  set_text_form(con.db);
  con.commit();
  con.pair_form = PairForm::triples;
  con.text_form = TEXT_FORM;
  return true;
}

std::filesystem::path writer_lock_path(const settings::Settings& cfg) {
  std::filesystem::path p = settings::index_db_path(cfg);
  p += ".lock";
  return p;
}

bool writer_busy(const settings::Settings& cfg) {
  try {
    return platform::FileLock::held(writer_lock_path(cfg));
  } catch (const Failure&) {
    return false;
  }
}

std::string meta_get(Con& con, std::string_view k, std::string_view fallback) {
  Statement st = con.db.prepare("SELECT v FROM meta WHERE k = ?");
  st.bind(1, k);
  return st.step() ? st.column_text(0) : std::string(fallback);
}

void meta_set(Con& con, std::string_view k, std::string_view v) {
  con.db.begin_write();
  con.db.prepare("INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)").bind(1, k).bind(2, v).run();
}

}  // namespace quarvel::index

/*
 * Drives the index database through connect, doc_put, doc_del, meta_get, meta_set and set_aside,
 * with quarvel.db under a temporary home. Results are mostly checked with plain SQL, either on the
 * connection under test or on a second one opened on the same file, which sees a change only after
 * con.commit(). Tests that need both modes delete the file and connect again in a loop, because a
 * file keeps the mode it was made with. Trigram mode keeps text and index in docs; bigram mode
 * keeps the text in docs_store and indexes it through docs_bi.
 */
#include "index/database.h"
#include "index/fts.h"

#include <gtest/gtest.h>

#include <thread>

#include "index/bi_tokens.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::index {
namespace {

class Database : public testutil::TempHome {
 protected:
  settings::Settings cfg_with_mode(std::string_view mode) {
    settings::Settings cfg;
    cfg.index_mode = std::string(mode);
    return cfg;
  }
  // A raw connection to the same file, outside the code under test.
  quarvel::Database raw() {
    quarvel::Database db(home() / "quarvel.db");
    // FTS5 tokenizers are registered per connection, so this one needs its own registration before
    // it can query the full-text tables.
    register_fts(db.handle());
    return db;
  }

  static std::string one_text(quarvel::Database& db, std::string_view sql) {
    Statement st = db.prepare(sql);
    return st.step() ? st.column_text(0) : "<no row>";
  }
};

// An index folder named in Japanese (a user's own, or one under a Japanese account's profile) is
// that folder on every system: the index is made there, a damaged one is named by it, and it is
// moved aside under its Japanese name.
TEST_F(Database, AnIndexInAJapaneseFolderIsMadeNamedAndMovedAsideThere) {
  settings::Settings cfg;
  cfg.index_dir = platform::path_text(home().string()) + "/索引";
  const std::filesystem::path folder = home() / platform::os_path("索引");
  // The returned connection is a temporary and closes at the end of this statement, so the file
  // can be overwritten below.
  connect(cfg);
  ASSERT_TRUE(std::filesystem::is_regular_file(folder / "quarvel.db"));

  // A leftover write-ahead log could supply valid pages in place of the damaged ones; remove()
  // does not fail if the file is already gone.
  std::filesystem::remove(folder / "quarvel.db-wal");
  std::filesystem::remove(folder / "quarvel.db-shm");
  testutil::write_file(folder / "quarvel.db", std::string(8192, 'x'));
  try {
    connect(cfg);
    FAIL() << "a damaged file was opened";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("索引"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("quarvel.db"), std::string::npos) << e.what();
  }

  const std::string aside = set_aside(cfg);
  EXPECT_EQ(testutil::read_file(platform::os_path(aside)), std::string(8192, 'x'));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(platform::path_text(e.path().filename().string()));
  ASSERT_FALSE(names.empty());
  // Each name left in the folder must carry the prefix, so neither quarvel.db itself nor a
  // companion file may stay under its old name.
  for (const std::string& name : names) EXPECT_TRUE(name.starts_with("quarvel.db.壊れた索引-")) << name;
}

TEST_F(Database, NewFileTakesTheConfiguredModeAndPreparesItself) {
  for (std::string_view mode : {TRIGRAM, BIGRAM}) {
    SCOPED_TRACE(std::string(mode));
    // The connection of the previous pass was destroyed at the end of the loop body, so the file
    // is no longer in use and connect builds a new one.
    std::filesystem::remove(home() / "quarvel.db");
    Con con = connect(cfg_with_mode(mode));
    EXPECT_EQ(con.mode, mode);
    EXPECT_EQ(con.body_table, mode == TRIGRAM ? "docs" : "docs_store");
    EXPECT_EQ(meta_get(con, "index_mode"), mode);
    EXPECT_EQ(one_text(con.db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(one_text(con.db, "PRAGMA synchronous"), "1");
    EXPECT_EQ(one_text(con.db, "PRAGMA busy_timeout"), "30000");
    EXPECT_FALSE(con.db.in_transaction()) << "a fresh connection holds no write lock";
    for (std::string_view table : {"files", "meta", "files_root", "files_mtime"}) {
      EXPECT_TRUE(con.db.has_object(table)) << table;
    }
    EXPECT_EQ(con.db.has_object("docs"), mode == TRIGRAM);
    EXPECT_EQ(con.db.has_object("docs_bi"), mode == BIGRAM);
    EXPECT_EQ(con.db.has_object("docs_store"), mode == BIGRAM);
    EXPECT_TRUE(std::filesystem::exists(home() / "quarvel.db-wal"));
  }
}

TEST_F(Database, AnIndexWithDocsButNoRecordedModeIsTrigram) {
  {
    quarvel::Database db = raw();
    db.exec("CREATE VIRTUAL TABLE docs USING fts5(name, body, tokenize='trigram')");
  }
  Con con = connect(cfg_with_mode(BIGRAM));
  EXPECT_EQ(con.mode, TRIGRAM);
  EXPECT_EQ(meta_get(con, "index_mode"), TRIGRAM);
}

TEST_F(Database, TheStoredModeWinsOverTheSettings) {
  // No commit follows, yet the next connect finds the mode, so connect itself must have committed
  // it.
  connect(cfg_with_mode(BIGRAM));
  Con con = connect(cfg_with_mode(TRIGRAM));
  EXPECT_EQ(con.mode, BIGRAM);
  EXPECT_EQ(con.body_table, "docs_store");
}

TEST_F(Database, AnUnrecognisedStoredModeIsDecidedAgain) {
  {
    Con con = connect(cfg_with_mode(BIGRAM));
    // The bigram tables remain in the file, but with no docs table and no known mode the setting
    // decides, here trigram.
    meta_set(con, "index_mode", "fourgram");
    con.commit();
  }
  Con con = connect(cfg_with_mode(TRIGRAM));
  EXPECT_EQ(con.mode, TRIGRAM);
  EXPECT_EQ(meta_get(con, "index_mode"), TRIGRAM);
}

TEST_F(Database, TheBigramIndexStoresNoTextOfItsOwn) {
  Con con = connect(cfg_with_mode(BIGRAM));
  quarvel::Database db = raw();
  EXPECT_NE(one_text(db, "SELECT sql FROM sqlite_master WHERE name = 'docs_bi'").find("content='docs_store'"),
            std::string::npos);
  // FTS5 creates a _content shadow table only when it keeps the text itself, which an
  // external-content table does not.
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM sqlite_master WHERE name = 'docs_bi_content'"), "0");
  EXPECT_EQ(meta_get(con, "pair_tokenizer"), PAIR_TOKENIZER_VERSION);
  EXPECT_EQ(con.pair_form, PairForm::triples);
}

TEST_F(Database, DocumentsAreStoredAndFoundInBothModes) {
  for (std::string_view mode : {TRIGRAM, BIGRAM}) {
    SCOPED_TRACE(std::string(mode));
    std::filesystem::remove(home() / "quarvel.db");
    Con con = connect(cfg_with_mode(mode));
    doc_put(con, 7, "a.txt", "xy");
    doc_put(con, 8, "報告書.txt", "今年の売上は前年を上回った");
    // Name and body share the b, so a reading that joined them without a break could find "abc"
    // from the pairs ab and bc.
    doc_put(con, 9, "ab", "bc");
    con.commit();
    quarvel::Database db = raw();
    EXPECT_EQ(one_text(db, "SELECT name || '|' || body FROM " + con.body_table + " WHERE rowid = 7"),
              "a.txt|xy");
    if (mode == TRIGRAM) {
      EXPECT_EQ(one_text(db, "SELECT rowid FROM docs WHERE docs MATCH '\"売上は\"'"), "8");
    } else {
      Statement st = db.prepare("SELECT rowid FROM docs_bi WHERE docs_bi MATCH ?");
      st.bind(1, "\"売上\"");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.column_int(0), 8);
      // A phrase never runs from the end of the name into the start of the body.
      auto count = [&](std::string_view term) {
        Statement q = db.prepare("SELECT count(*) FROM docs_bi WHERE docs_bi MATCH ?");
        q.bind(1, "\"" + std::string(term) + "\"");
        return q.step() ? q.column_int(0) : -1;
      };
      EXPECT_EQ(count("ab"), 1);
      EXPECT_EQ(count("bc"), 1);
      EXPECT_EQ(count("abc"), 0);
    }
  }
}

TEST_F(Database, ADocumentLeftBehindUnderAnIdIsReplacedWhenTheIdIsGivenAgain) {
  for (std::string_view mode : {TRIGRAM, BIGRAM}) {
    SCOPED_TRACE(std::string(mode));
    std::filesystem::remove(home() / "quarvel.db");
    Con con = connect(cfg_with_mode(mode));
    doc_put(con, 5, "old.txt", "古い本文 alpha");
    // No doc_del comes between the two calls, so doc_put has to take the old text out of the index
    // itself.
    doc_put(con, 5, "new.txt", "新しい本文 bravo");
    con.commit();
    quarvel::Database db = raw();
    const std::string table = mode == TRIGRAM ? "docs" : "docs_bi";
    auto count = [&](std::string_view phrase) {
      Statement q = db.prepare("SELECT count(*) FROM " + table + " WHERE " + table + " MATCH ?");
      q.bind(1, "\"" + std::string(phrase) + "\"");
      return q.step() ? q.column_int(0) : -1;
    };
    EXPECT_EQ(count("alpha"), 0);
    EXPECT_EQ(count("bravo"), 1);
    EXPECT_EQ(one_text(db, "SELECT name FROM " + con.body_table + " WHERE rowid = 5"), "new.txt");
    // FTS5 verifies its index on this command and reports corruption as an error, which exec turns
    // into an exception.
    db.exec("INSERT INTO " + table + "(" + table + ") VALUES ('integrity-check')");
  }
}

TEST_F(Database, DeletesGoInSlicesOfFiveHundred) {
  for (std::string_view mode : {TRIGRAM, BIGRAM}) {
    SCOPED_TRACE(std::string(mode));
    std::filesystem::remove(home() / "quarvel.db");
    Con con = connect(cfg_with_mode(mode));
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 1001; ++id) {
      doc_put(con, id, "n" + std::to_string(id), "body");
      ids.push_back(id);
    }
    con.commit();
    // Statements that delete slices of rows, and rows handed back to the pair index one by one.
    std::pair<int, int> deletes;
    // Tracing starts after the setup is committed, so only doc_del is counted. The callback writes
    // through the pointer to deletes and is removed again before that variable goes out of scope.
    sqlite3_trace_v2(
        con.db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          auto* counts = static_cast<std::pair<int, int>*>(ctx);
          if (sql.starts_with("DELETE FROM docs")) ++counts->first;
          if (sql.find("'delete'") != std::string::npos) ++counts->second;
          return 0;
        },
        &deletes);
    // An external-content index needs a 'delete' command with the old text for each row, while
    // docs drops its tokens along with the row. Bigram therefore expects (1, 500) for the first
    // call and trigram (1, 0).
    const int handed_back = mode == TRIGRAM ? 0 : 1;
    doc_del(con, std::span(ids).first(500));
    EXPECT_EQ(deletes, std::make_pair(1, 500 * handed_back));
    deletes = {};
    doc_del(con, std::span(ids).subspan(500));  // 501 ids: 500, then 1
    EXPECT_EQ(deletes, std::make_pair(2, 501 * handed_back));
    sqlite3_trace_v2(con.db.handle(), 0, nullptr, nullptr);
    con.commit();
    quarvel::Database db = raw();
    EXPECT_EQ(one_text(db, "SELECT count(*) FROM " + con.body_table), "0");
    if (mode == BIGRAM) {
      // docs_bi_docsize has one row per indexed document, so zero shows that the index let go of
      // each one.
      EXPECT_EQ(one_text(db, "SELECT count(*) FROM docs_bi_docsize"), "0");
      db.exec("INSERT INTO docs_bi(docs_bi) VALUES ('integrity-check')");
    }
  }
}

// A run replaces documents one after another in one transaction. The pair index must keep the
// tokens of all of them in memory until the commit: writing them out at each replaced document
// made a segment per file, and merging those segments was most of the time of a run.
TEST_F(Database, DocumentsReplacedInOneTransactionGoOutTogether) {
  Con con = connect(cfg_with_mode(BIGRAM));
  for (std::int64_t id = 1; id <= 200; ++id) doc_put(con, id, "n" + std::to_string(id), "old body " + std::to_string(id));
  con.commit();
  quarvel::Database db = raw();
  const std::int64_t before = std::stoll(one_text(db, "SELECT count(*) FROM docs_bi_data"));
  for (std::int64_t id = 1; id <= 200; ++id) {
    const std::int64_t one[] = {id};
    doc_del(con, one);
    doc_put(con, id, "n" + std::to_string(id), "new body " + std::to_string(id));
  }
  con.commit();
  // Up to three extra rows are allowed for 200 replaced documents; a segment for each would go
  // well past that.
  EXPECT_LE(std::stoll(one_text(db, "SELECT count(*) FROM docs_bi_data")), before + 3);
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM docs_bi WHERE docs_bi MATCH '\"new body\"'"), "200");
  EXPECT_EQ(one_text(db, "SELECT count(*) FROM docs_bi WHERE docs_bi MATCH '\"old\"'"), "0");
  db.exec("INSERT INTO docs_bi(docs_bi) VALUES ('integrity-check')");
}

TEST_F(Database, UncommittedChangesVanishWithTheConnection) {
  {
    Con con = connect(cfg_with_mode(BIGRAM));
    doc_put(con, 1, "kept", "");
    meta_set(con, "last_update", "2026-01-01 00:00:00");
    con.commit();
    // This row and the second last_update belong to a new transaction that is never committed;
    // destroying con rolls both back.
    doc_put(con, 2, "dropped", "");
    meta_set(con, "last_update", "never");
  }
  Con con = connect(cfg_with_mode(BIGRAM));
  EXPECT_EQ(meta_get(con, "last_update"), "2026-01-01 00:00:00");
  EXPECT_EQ(one_text(con.db, "SELECT count(*) FROM docs_store"), "1");
}

TEST_F(Database, MetaGetFallsBackToTheGivenDefault) {
  Con con = connect(cfg_with_mode(BIGRAM));
  EXPECT_EQ(meta_get(con, "absent"), "");
  EXPECT_EQ(meta_get(con, "absent", "fallback"), "fallback");
}

TEST_F(Database, PathsDifferingOnlyInLetterCaseAreTwoRows) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows paths compare without letter case (NOCASE): one row";
  Con con = connect(cfg_with_mode(BIGRAM));
  con.db.exec("INSERT INTO files(path) VALUES ('/d/Report.txt'), ('/d/report.txt')");
  EXPECT_EQ(one_text(con.db, "SELECT count(*) FROM files WHERE path = '/d/report.txt'"), "1");
  // An exact repeat still breaks the uniqueness of path, so the two rows above are kept apart by
  // letter case alone.
  EXPECT_THROW(con.db.exec("INSERT INTO files(path) VALUES ('/d/Report.txt')"), DatabaseError);
}

TEST_F(Database, AConnectionMayMoveToAnotherThread) {
  Con con = connect(cfg_with_mode(TRIGRAM));
  // join() comes before the next use, so the threads take turns with the connection and never use
  // it at once.
  std::thread([&] {
    doc_put(con, 1, "moved", "");
    con.commit();
  }).join();
  EXPECT_EQ(one_text(con.db, "SELECT name FROM docs WHERE rowid = 1"), "moved");
}

TEST_F(Database, ReadersSeeCommittedRowsWhileAWriterHoldsItsTransaction) {
  Con writer = connect(cfg_with_mode(BIGRAM));
  doc_put(writer, 1, "committed", "");
  writer.commit();
  doc_put(writer, 2, "in flight", "");
  // The writer's transaction is still open, so connect must manage without the write lock; needing
  // it would mean waiting out the busy timeout and failing.
  Con reader = connect(cfg_with_mode(BIGRAM));
  EXPECT_EQ(one_text(reader.db, "SELECT group_concat(name) FROM docs_store"), "committed");
}

TEST_F(Database, ADamagedFileFailsWithADatabaseError) {
  write("quarvel.db", std::string(8192, 'g'));
  try {
    connect(cfg_with_mode(BIGRAM));
    FAIL() << "no failure";
  } catch (const DatabaseError& e) {
    // Without the SQLite header at its start the file is rejected as no database at all, hence
    // SQLITE_NOTADB and not SQLITE_CORRUPT.
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
  }
}

}  // namespace
}  // namespace quarvel::index

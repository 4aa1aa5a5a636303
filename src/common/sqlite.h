// RAII owners of a SQLite connection and prepared statement, with failures turned into
// DatabaseError. A Database may move between threads but is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quarvel {

// A failure reported by SQLite. `code()` is SQLite's primary result code (SQLITE_BUSY, ...).
class DatabaseError : public Failure {
 public:
  DatabaseError(int code, const std::string& text)
      : Failure("DatabaseError", text, "sqlite code " + std::to_string(code)), code_(code) {}
  int code() const noexcept { return code_; }
  // The file is not a database or is damaged: only rebuilding it helps.
  bool damaged() const noexcept { return code_ == SQLITE_NOTADB || code_ == SQLITE_CORRUPT; }

 private:
  int code_;
};

// The failure for result code `rc` of connection `db` (may be null): a Japanese text for the
// conditions a user can act on (damaged file, full disk, read-only file, busy), naming the file;
// SQLite's own text otherwise. SQLite's text always goes to the detail for the log.
DatabaseError database_error(sqlite3* db, int rc, const std::string& sqlite_text);

class Statement;

class Database {
 public:
  // Opens (creating when missing) the database file at `path`. Throws DatabaseError.
  explicit Database(const std::filesystem::path& path);
  // How a database that may not be written is opened: read-only, or also without looking at
  // journals (for a file in a folder nobody can write, so nobody changes it).
  enum class ReadOnly { yes, immutable };
  Database(const std::filesystem::path& path, ReadOnly how);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements without results. Throws DatabaseError.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  // Begins a write transaction unless one is open. IMMEDIATE, so that waiting for another writer
  // happens here under the busy time-out and never as a failed upgrade later.
  void begin_write();
  // Commits the open transaction, if any.
  void commit();
  bool in_transaction() const noexcept { return db_ && !sqlite3_get_autocommit(db_); }

  // Whether a table, index or other schema object of that name exists.
  bool has_object(std::string_view name);

  sqlite3* handle() const noexcept { return db_; }
  // Throws the connection's last error as DatabaseError when `rc` is a failure code.
  void check(int rc) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are 1-based. Text is bound as a copy.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is there, false when done. Throws DatabaseError.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  // The same without a copy, valid until the next step, reset or finalize.
  std::string_view column_view(int index) const;
  bool column_is_null(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quarvel

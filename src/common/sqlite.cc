/*
 * Opens SQLite databases, runs SQL on them and turns failure codes into DatabaseError. A Database
 * owns the connection handle; a Statement owns one compiled statement and borrows that handle to
 * fetch error texts. A statement is bound, stepped until step gives false, read through the column
 * methods while a row is there, and reset before it is bound again. Failures after opening go
 * through database_error, whereas the constructors build theirs directly because they must close
 * the handle first.
 */
#include "common/sqlite.h"

#include <cstdio>
#include <utility>

namespace quarvel {
namespace {

// Uses the error_code form so that a failed query gives "不明" instead of throwing while another
// error is being built. The division rounds down, so anything under 1 MiB shows as 0 MB.
std::string mb_free(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return "不明";
  return std::to_string(space.available / (1024 * 1024)) + " MB";
}

}  // namespace

DatabaseError database_error(sqlite3* db, int rc, const std::string& sqlite_text) {
  // The low byte is the primary code: an extended 517 (5 + 2 * 256) becomes 5, SQLITE_BUSY, so the
  // switch needs only primary codes.
  const int code = rc & 0xff;
  // The name is empty for an in-memory or temporary database; the message then names no file.
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  // SQLite names its files in UTF-8 on every system.
  const std::filesystem::path file =
      name && *name ? std::filesystem::path(reinterpret_cast<const char8_t*>(name)) : std::filesystem::path();
  const std::string where = file.empty() ? std::string() : "（" + file.string() + "）";
  std::string text;
  switch (code) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      text = "データベースのファイルが壊れています" + where;
      break;
    case SQLITE_FULL:
      text = "ディスクがいっぱいで書き込めません（" + file.parent_path().string() + "・空き " +
             mb_free(file.empty() ? std::filesystem::path(".") : file.parent_path()) + "）";
      break;
    case SQLITE_READONLY:
      text = "データベースのファイルに書き込めません（読み取り専用）" + where;
      break;
    case SQLITE_IOERR:
      text = "データベースのファイルを読み書きできませんでした" + where;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      text = "データベースがほかの処理で使われています。しばらくしてからもう一度どうぞ" + where;
      break;
    default:
      text = sqlite_text;
  }
  DatabaseError e(code, text);
  // Replaces the shorter detail set by the constructor, so SQLite's own words reach the log even
  // when the user sees a Japanese text.
  e.set_detail("sqlite code " + std::to_string(code) + ": " + sqlite_text);
  return e;
}

Database::Database(const std::filesystem::path& path) {
  // SQLite takes UTF-8 names on Windows too, which is what string() gives there.
  int rc = sqlite3_open_v2(path.string().c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands out a handle even when opening fails, and the destructor does not run
  // after a throwing constructor, so it is closed here. The message is copied first because it
  // belongs to the connection.
  if (rc != SQLITE_OK) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc & 0xff, "データベースを開けません: " + text + " (" + path.string() + ")");
  }
  sqlite3_extended_result_codes(db_, 0);
}

Database::Database(const std::filesystem::path& path, ReadOnly how) {
  std::string text = "file:";
  // The path goes into a URI: escape what a URI gives meaning to.
  for (const unsigned char c : path.string()) {
    // A file named "a#b%.db" becomes "file:a%23b%25.db?mode=ro". Unescaped, the "#" would end the
    // path and a "?" would start the parameters.
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      // Room for "%", two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      text += buf;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += how == ReadOnly::immutable ? "?immutable=1" : "?mode=ro";
  int rc = sqlite3_open_v2(text.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc & 0xff, "データベースを開けません: " + message + " (" + path.string() + ")");
  }
  sqlite3_extended_result_codes(db_, 0);
}

Database::~Database() {
  // Closing with an open transaction rolls it back: changes that were not committed are dropped.
  if (db_) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  // Without this test a self-assignment would close the very handle it is about to keep.
  // Statements hold the raw handle, not the Database, so moving the Database does not disturb
  // them.
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::check(int rc) const {
  // ROW and DONE are normal results of a step, not failures.
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw database_error(db_, rc, sqlite3_errmsg(db_));
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated text, which a view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // Copied before sqlite3_free releases SQLite's buffer; freeing a null pointer does nothing.
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw database_error(db_, rc, message);
  }
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

void Database::begin_write() {
  if (!in_transaction()) exec("BEGIN IMMEDIATE");
}

void Database::commit() {
  if (in_transaction()) exec("COMMIT");
}

bool Database::has_object(std::string_view name) {
  // The name is bound, so quotes in it need no escaping. The comparison is exact, letter case
  // included.
  Statement st(db_, "SELECT 1 FROM sqlite_master WHERE name = ?");
  st.bind(1, name);
  return st.step();
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // Compiles only the first statement in `sql`; the rest is ignored, so scripts belong in exec. On
  // failure stmt_ stays null and nothing is left to finalize.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw database_error(db_, rc, sqlite3_errmsg(db_));
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind(int index, std::string_view text) {
  // Binding fails on a statement that has been stepped and not yet reset. Returning *this lets
  // binds be chained.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) throw database_error(db_, rc, sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw database_error(db_, rc, sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw database_error(db_, rc, sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw database_error(db_, rc, sqlite3_errmsg(db_));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw database_error(db_, rc, sqlite3_errmsg(db_));
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  // The result is dropped because it only repeats the failure of the last step, which step has
  // already thrown. Bindings are cleared as well, so a parameter not bound again is NULL and not
  // the old value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // Asked after the text, because fetching the text may convert the value and the length must be
  // that of the converted form. NULL gives an empty string; column_is_null tells the two apart.
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string_view Statement::column_view(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

}  // namespace quarvel

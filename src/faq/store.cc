/*
 * Keeps the FAQ entries in one SQLite table and the component's settings in one process-wide
 * Config behind a mutex. Operations work from copies of the settings and call connect(), which
 * also creates the tables. Changes run between begin_write() and commit(), so leaving early by
 * return or exception discards them. Display order is `sort`, then `id`: insert_entry appends at
 * the end and move renumbers the whole table. Values from callers are bound as parameters, while
 * the table name is spliced into the SQL text, which is why setup checks it.
 */
#include "faq/store.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarvel::faq {
namespace {

// Not recursive: code that holds it must not call config(), table_name() or log(), because they
// lock it themselves.
std::mutex config_mu;
Config current;  // Guarded by config_mu.

// Accepts "faq_2" but neither "2faq" nor "faq-2". The casts are needed because the character
// functions are undefined for negative char values.
bool plain_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Missing and null fields give empty text; other non-string values give their JSON text, so the
// number 12 becomes "12".
std::string trimmed_text(const json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  if (it->is_string()) return std::string(trim(it->get<std::string>()));
  return std::string(trim(it->dump()));
}

// The column numbers follow the SELECT list in list_items, so both have to change together.
json row_item(Statement& st) {
  return {{"id", st.column_int(0)},         {"question", st.column_text(1)},
          {"answer", st.column_text(2)},    {"category", st.column_text(3)},
          {"sort", st.column_int(4)},       {"created_at", st.column_text(5)},
          {"updated_at", st.column_text(6)}};
}

// Whether an id counts as given: Python-like truthiness of the value.
bool id_given(const json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("id");
  if (it == item.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  // Arrays and objects count as given, so save passes them on to to_id, which rejects them.
  return true;
}

// A value as the page sent it, cut short for a message.
std::string shown(const json& v) {
  // The `replace` handler keeps invalid UTF-8 in the value from throwing here, which would hide
  // the error being reported.
  return std::string(head_chars(v.dump(-1, ' ', false, json::error_handler_t::replace), 80));
}

std::string printf_text(const char* format, long long n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

}  // namespace

json setup(const SetupArgs& a) {
  // Checked before anything is stored, so a refused table name leaves the other settings unchanged
  // as well.
  if (!a.table.empty() && !plain_identifier(a.table)) {
    throw Failure("FormatError", "FAQ の表の名前に使えない文字があります: " + a.table);
  }
  {
    std::lock_guard lock(config_mu);
    auto take = [](std::string& to, const std::string& from) {
      if (!from.empty()) to = from;
    };
    take(current.app, a.app);
    take(current.version, a.version);
    take(current.db_path, a.db_path);
    take(current.table, a.table);
    take(current.seed_path, a.seed_path);
    take(current.image_dir, a.image_dir);
    if (!a.here.empty()) current.here = a.here;
    if (!a.bundle.empty()) current.bundle = a.bundle;
    if (a.log) current.log = a.log;
  }
  // Runs after the block above has released the mutex; config() and the path functions below lock
  // it again.
  const Config c = config();
  return {{"app", c.app},
          {"version", c.version},
          {"db", db_file().string()},
          {"ui", ui_file().string()},
          {"image_dir", image_base().string()}};
}

void reset_config() {
  std::lock_guard lock(config_mu);
  current = Config{};
}

Config config() {
  std::lock_guard lock(config_mu);
  // The folder defaults are filled into the copy only. `current` keeps them unset, so they are
  // worked out afresh on the next call.
  Config c = current;
  // Unset folders follow the running program (tests move it with QUARVEL_HOME).
  if (c.here.empty()) c.here = platform::program_folder();
  if (c.bundle.empty()) c.bundle = platform::data_folder_beside(c.here);
  return c;
}

void log(const std::string& message) noexcept {
  try {
    LogFunction fn;
    {
      std::lock_guard lock(config_mu);
      // Copied under the lock but called outside it, so a log function may itself call config() or
      // setup() without a deadlock.
      fn = current.log;
    }
    if (fn) fn("[faq] " + message);
  } catch (...) {
    // A failing log never disturbs an operation.
  }
}

std::filesystem::path db_file() {
  const Config c = config();
  if (!c.db_path.empty()) return platform::os_path(settings::expand(c.db_path));
  return c.here / "faq.db";
}

std::filesystem::path ui_file() { return find_file("faq_ui.html"); }

std::filesystem::path image_base() {
  const Config c = config();
  const std::string configured(trim(c.image_dir));
  if (!configured.empty()) return platform::os_path(settings::expand(configured));
  // A database path that is a bare file name has an empty parent, and the program folder is used
  // then.
  const std::filesystem::path folder = db_file().parent_path();
  return folder.empty() ? c.here : folder;
}

std::string now_s() {
  return platform::local_time_text(platform::now_seconds(), "%Y-%m-%dT%H:%M:%S");
}

std::filesystem::path find_file(const std::string& name) {
  const Config c = config();
  std::vector<std::filesystem::path> places{c.here};
  if (!c.bundle.empty() && c.bundle != c.here) places.push_back(c.bundle);
  for (const auto& folder : places) {
    std::error_code ec;
    const std::filesystem::path file = folder / platform::os_path(name);
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return {};
}

std::string table_name() {
  std::lock_guard lock(config_mu);
  return current.table.empty() ? "faq" : current.table;
}

std::string meta_table_name() { return table_name() + "_meta"; }

Database connect() {
  const std::filesystem::path file = db_file();
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The error code is tested, not the return value, because create_directories also returns
    // false when the folder already exists.
    if (ec)
      throw file_error(
          "FAQ のフォルダを作れません: " + platform::path_text(file.parent_path().string()),
          ec.value());
  }
  Database db(file);
  // Another process may be writing: wait a little for its lock instead of failing at once.
  sqlite3_busy_timeout(db.handle(), 5000);
  const std::string t = table_name();
  db.exec("CREATE TABLE IF NOT EXISTS " + t +
          " (id INTEGER PRIMARY KEY AUTOINCREMENT, question TEXT NOT NULL, answer TEXT NOT NULL "
          "DEFAULT '',"
          " category TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, created_at TEXT "
          "NOT NULL,"
          " updated_at TEXT NOT NULL)");
  // Matches the ORDER BY sort, id of list_items and move.
  db.exec("CREATE INDEX IF NOT EXISTS ix_" + t + "_sort ON " + t + " (sort, id)");
  // The suffix must agree with meta_table_name(), through which the seed flag is read and written.
  db.exec("CREATE TABLE IF NOT EXISTS " + t + "_meta (k TEXT PRIMARY KEY, v TEXT)");
  db.commit();
  return db;
}

json list_items(std::string_view q_in, std::string_view category_in) {
  const std::string q(trim(q_in));
  const std::string category(trim(category_in));
  const std::string t = table_name();
  Database db = connect();

  std::vector<std::string> where;
  // Numbered parameters let one bound value serve all three columns and keep each filter's number
  // fixed. With only a category given, the statement contains ?2 alone and the bind to 2 below
  // still fits.
  if (!q.empty()) where.push_back("(question LIKE ?1 OR answer LIKE ?1 OR category LIKE ?1)");
  if (!category.empty()) where.push_back("category = ?2");
  std::string sql = "SELECT id, question, answer, category, sort, created_at, updated_at FROM " + t;
  if (!where.empty()) sql += " WHERE " + join(where, " AND ");
  sql += " ORDER BY sort, id";
  Statement st = db.prepare(sql);
  if (!q.empty()) st.bind(1, "%" + q + "%");
  if (!category.empty()) st.bind(2, category);
  json items = json::array();
  while (st.step()) items.push_back(row_item(st));

  // The categories and the total cover the whole table regardless of the filters; only `items` and
  // `hit` follow them.
  json categories = json::array();
  Statement cats =
      db.prepare("SELECT DISTINCT category FROM " + t + " WHERE category <> '' ORDER BY category");
  while (cats.step()) categories.push_back(cats.column_text(0));

  Statement count = db.prepare("SELECT COUNT(*) FROM " + t);
  count.step();
  const std::int64_t total = count.column_int(0);
  // Taken before `items` is moved into the result, since its size could not be relied on
  // afterwards.
  const std::size_t hit = items.size();
  return {{"ok", true},
          {"items", std::move(items)},
          {"categories", std::move(categories)},
          {"total", total},
          {"hit", hit},
          {"app", config().app},
          {"image_base", image_base().string()}};
}

std::int64_t to_id(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies below 2^63, about 9.22e18, beyond which the cast would be undefined.
    // Fractions are cut toward zero, so 3.9 gives 3; NaN and infinities fall through to the
    // exception.
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string_view s = trim(v.get_ref<const std::string&>());
    // from_chars does not accept a leading plus sign, so it is removed here. " +12 " gives 12,
    // while "12a", empty text and numbers too large for 64 bits end in the exception.
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  throw Failure("ArgumentError",
                "番号ではありません: " + shown(v));
}

std::int64_t insert_entry(Database& db, const std::string& question, const std::string& answer,
                          const std::string& category) {
  const std::string t = table_name();
  const std::string now = now_s();
  // The new position is the highest one plus 1: positions 1, 2 and 5 give 6, and an empty table
  // gives 1 because COALESCE turns the NULL maximum into 0. The caller has to commit.
  Statement st = db.prepare("INSERT INTO " + t +
                            " (question, answer, category, sort, created_at, updated_at)"
                            " VALUES (?, ?, ?, (SELECT COALESCE(MAX(sort), 0) + 1 FROM " +
                            t + "), ?, ?)");
  st.bind(1, question).bind(2, answer).bind(3, category).bind(4, now).bind(5, now);
  st.run();
  return sqlite3_last_insert_rowid(db.handle());
}

json save(const json& item) {
  const std::string question = trimmed_text(item, "question");
  const std::string answer = trimmed_text(item, "answer");
  const std::string category = trimmed_text(item, "category");
  if (question.empty()) return {{"ok", false}, {"message", "質問を書いてください"}};
  std::int64_t id = 0;
  const bool update = id_given(item);
  // Converted before the store is opened, so an unusable id throws without touching the database.
  if (update) id = to_id(item["id"]);

  Database db = connect();
  db.begin_write();
  std::string message;
  if (update) {
    // Leaves out `sort` and `created_at`, so an edited entry keeps its place and its creation
    // time.
    Statement st =
        db.prepare("UPDATE " + table_name() +
                   " SET question = ?, answer = ?, category = ?, updated_at = ? WHERE id = ?");
    st.bind(1, question).bind(2, answer).bind(3, category).bind(4, now_s()).bind(5, id);
    st.run();
    message = "書き換えました";
  } else {
    id = insert_entry(db, question, answer, category);
    message = "登録しました";
  }
  db.commit();
  log(message + ": " + std::string(head_chars(question, 40)));
  return {{"ok", true}, {"id", id}, {"message", message}};
}

json delete_items(const json& ids) {
  std::vector<std::int64_t> numbers;
  if (ids.is_array()) {
    // All ids are converted before the first deletion, so one unusable id throws and nothing is
    // deleted.
    for (const json& v : ids) numbers.push_back(to_id(v));
  } else if (!ids.is_null()) {
    throw Failure("ArgumentError", "消す番号の並びではありません: " +
                                       shown(ids));
  }
  if (numbers.empty()) return {{"ok", false}, {"message", "選ばれていません"}};
  Database db = connect();
  db.begin_write();
  Statement st = db.prepare("DELETE FROM " + table_name() + " WHERE id = ?");
  for (std::int64_t id : numbers) {
    st.reset();
    st.bind(1, id);
    st.run();
  }
  db.commit();
  const auto count = static_cast<long long>(numbers.size());
  log(printf_text("削除: %lld件", count));
  return {{"ok", true}, {"count", count}, {"message", printf_text("%lld件を消しました", count)}};
}

json move(const json& fid_in, const json& delta_in) {
  std::int64_t fid = 0, delta = 0;
  try {
    fid = to_id(fid_in);
    // Only the sign counts: -5 moves up one place, and 0 moves down like a positive number.
    delta = to_id(delta_in) < 0 ? -1 : 1;
  } catch (const Failure&) {
    return {{"ok", false}};
  }
  Database db = connect();
  // The write lock is taken before the order is read, so no other connection can change it before
  // the renumbering.
  db.begin_write();
  std::vector<std::int64_t> order;
  {
    Statement st = db.prepare("SELECT id FROM " + table_name() + " ORDER BY sort, id");
    while (st.step()) order.push_back(st.column_int(0));
  }
  std::size_t pos = 0;
  while (pos < order.size() && order[pos] != fid) ++pos;
  // Signed, because moving the first entry up gives 0 - 1 = -1, which an unsigned position could
  // not express. An unknown id leaves `pos` at the end of the list and is refused below.
  const auto target = static_cast<std::int64_t>(pos) + delta;
  if (pos == order.size() || target < 0 || target >= static_cast<std::int64_t>(order.size())) {
    return {{"ok", false}};  // the connection closes without a commit: nothing was written
  }
  // The whole list is renumbered because exchanging two `sort` values would do nothing when they
  // are equal. With ids 7, 8, 9 at positions 1, 1, 4, moving 9 up gives the order 7, 9, 8 at 1, 2,
  // 3.
  std::swap(order[pos], order[static_cast<std::size_t>(target)]);
  Statement st = db.prepare("UPDATE " + table_name() + " SET sort = ? WHERE id = ?");
  for (std::size_t i = 0; i < order.size(); ++i) {
    st.reset();
    st.bind(1, static_cast<std::int64_t>(i + 1)).bind(2, order[i]);
    st.run();
  }
  db.commit();
  return {{"ok", true}};
}

json to_text(std::string_view q, std::string_view category) {
  const json listing = list_items(q, category);
  std::vector<std::string> lines;
  lines.push_back(printf_text("FAQ（%lld件）", static_cast<long long>(listing["items"].size())));
  lines.emplace_back();
  long long n = 0;
  for (const json& item : listing["items"]) {
    // Numbers run from 1 within this listing and are not ids. Question Q in category A as the
    // first entry gives "1. Q  ［A］".
    std::string head = printf_text("%lld. ", ++n) + item["question"].get<std::string>();
    const std::string cat = item["category"];
    if (!cat.empty()) head += "  ［" + cat + "］";
    lines.push_back(head);
    const std::string answer = item["answer"];
    lines.push_back(answer.empty() ? "（回答はまだありません）" : answer);
    lines.emplace_back();
  }
  return {{"ok", true}, {"text", join(lines, "\n")}};
}

}  // namespace quarvel::faq

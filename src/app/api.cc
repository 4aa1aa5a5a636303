/*
 * Answers the page's calls with JSON objects. attach binds each operation name to a lambda that
 * takes its positional arguments out of the JSON array and calls the method of that name. Methods
 * that query the index connect with freshly read settings and turn exceptions into a refusal
 * through index_failed. Changes to the folder list or the index file first ask
 * refuse_while_updating, then take the locks they need, and leave the indexing itself to the
 * shared INDEXER. Where remove_folder holds two locks, the writer lock comes before the settings
 * lock.
 */
#include "app/api.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/failure.h"
#include "common/unicode.h"
#include "index/database.h"
#include "index/explain.h"
#include "index/indexer.h"
#include "index/kinds.h"
#include "index/live.h"
#include "index/scan.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "search/query.h"
#include "search/search.h"
#include "settings/log.h"
#include "settings/settings.h"

namespace quarvel::app {
namespace {

// Whether `inner` lies inside `outer` (both path keys): it begins with `outer`, trailing separators
// removed, followed by one separator.
bool inside(const std::string& inner, std::string outer) {
  const char sep = platform::path_separator();
  while (!outer.empty() && outer.back() == sep) outer.pop_back();
  // With outer "/a/" cut to "/a", "/a/b" is inside, but "/ab" is not, since it lacks the
  // separator, and "/a/" is not, since nothing follows it. The root "/" becomes "", so "/a" still
  // counts as inside it.
  return inner.size() > outer.size() + 1 && inner.starts_with(outer + sep);
}

// The refusal of an operation that failed on the index; a damaged index says how to mend it.
json index_failed(const std::exception& e, const std::string& text) {
  json r = result(false, text);
  // The "damaged" key appears only for a DatabaseError that reports damage; any other exception
  // gives a plain refusal.
  if (const auto* db = dynamic_cast<const DatabaseError*>(&e); db && db->damaged()) {
    r["message"] = text + "\n" + std::string(index::REBUILD_ADVICE);
    r["damaged"] = true;
  }
  return r;
}

}  // namespace

// The lambdas keep a pointer to this object, so it must outlive the bridge. The number given to
// each argument helper is the position in the array, and the name is what a refusal shows to the
// caller.
void Api::attach(Bridge& b) {
  b.add("get_settings", [this](const json&) { return get_settings(); });
  b.add("search", [this](const json& a) {
    return search(optional_text_arg(a, 0, "q"), optional_arg(a, 1));
  });
  b.add("snippets", [this](const json& a) {
    return snippets(optional_arg(a, 0), optional_text_arg(a, 1, "q"));
  });
  b.add("preview", [this](const json& a) { return preview(int_arg(a, 0, "fid")); });
  b.add("open_file", [this](const json& a) { return open_file(text_arg(a, 0, "path")); });
  b.add("open_ini", [this](const json&) { return open_ini(); });
  b.add("folders", [this](const json&) { return folders(); });
  b.add("pick_folder", [this](const json&) { return pick_folder(); });
  b.add("add_folder", [this](const json& a) { return add_folder(text_arg(a, 0, "path")); });
  b.add("remove_folder", [this](const json& a) { return remove_folder(text_arg(a, 0, "path")); });
  b.add("index_start", [this](const json& a) { return index_start(optional_bool_arg(a, 0, "force", false)); });
  b.add("index_cancel", [this](const json&) { return index_cancel(); });
  b.add("index_status", [this](const json&) { return index_status(); });
  b.add("index_wait", [this](const json& a) {
    return index_wait(int_arg(a, 0, "known"), int_arg(a, 1, "timeout_ms"));
  });
  b.add("index_rebuild", [this](const json&) { return index_rebuild(); });
  b.add("problems", [this](const json&) { return problems(); });
  b.add("jslog", [this](const json& a) {
    jslog(optional_arg(a, 0));
    return json();
  });
  attach_help(b);
  b.add("explain", [this](const json& a) { return explain(text_arg(a, 0, "path")); });
  b.add("search_log", [this](const json& a) {
    search_log(text_arg(a, 0, "q"), int_arg(a, 1, "total"), int_arg(a, 2, "elapsed_ms"));
    return json();
  });
}

// Opens no index connection, so the page gets its settings even when the index cannot be opened.
json Api::get_settings() {
  const settings::Settings cfg = settings::read_ini();
  json kinds = json::object();
  for (auto [kind, label] : index::KIND_LABEL) kinds[std::string(kind)] = label;
  return {{"app", APP_NAME},
          {"version", APP_VERSION},
          {"build", APP_BUILD},
          {"folders", cfg.folders},
          {"auto_update_min", cfg.auto_update_min},
          {"kinds", kinds},
          {"ini", settings::ini_path().string()},
          {"db", settings::index_db_path(cfg).string()},
          {"page_size", cfg.page_size},
          {"max_results", cfg.max_results},
          {"office", cfg.office},
          {"pdf", cfg.pdf},
          {"legacy_office", cfg.legacy_office},
          {"search_as_you_type", cfg.search_as_you_type}};
}

json Api::search(const std::string& q, const json& opts) {
  try {
    // The options are read inside the try, so a bad option comes back as a refusal like a failed
    // query does.
    return search::search(q, search::options_from_json(opts));
  } catch (const std::exception& e) {
    settings::log("検索に失敗しました: \"" + settings::cut_for_log(q) + "\"\n" + failure_text(e));
    return index_failed(e, failure_text(e));
  }
}

void Api::search_log(const std::string& q, std::int64_t total, std::int64_t elapsed_ms) {
  search::log_search(q, total, elapsed_ms);
}

json Api::snippets(const json& ids, const std::string& q) {
  try {
    // A refused query returns before the index is opened.
    if (std::string why = search::query_refusal(q); !why.empty()) return result(false, why);
    const settings::Settings cfg = settings::read_ini();
    const std::vector<std::string> terms = search::hit_terms(search::parse_query(q).groups);
    json items = json::array();
    if (ids.is_array()) {
      for (const json& id : ids) {
        // Ids after the first 1000 are ignored, without being checked either.
        if (items.size() >= 1000) break;
        // Wrapping the id in an array of one lets int_arg apply its usual rules: "12" is taken as
        // 12, while 1.5 throws and refuses the whole call.
        items.push_back({{"id", int_arg(json::array({id}), 0, "ids")}});
      }
    } else if (!ids.is_null()) {
      // Null is let through as "no ids" and gives an empty map; any other value that is not an
      // array is refused.
      throw Failure("ArgumentError", "引数が正しくありません: ids（整数の配列）");
    }
    index::Con con = index::connect(cfg);
    search::fill_snippets(con, items, terms, cfg);
    json map = json::object();
    // JSON object keys are strings, so id 7 is found under "7", and an id given twice ends up as
    // one entry. Reading through a const item needs the key to exist: fill_snippets must set
    // "snippets" on each item.
    for (const json& item : items) map[std::to_string(item["id"].get<std::int64_t>())] = item["snippets"];
    return {{"ok", true}, {"snippets", map}};
  } catch (const std::exception& e) {
    return index_failed(e, e.what());
  }
}

json Api::preview(std::int64_t fid) {
  try {
    const settings::Settings cfg = settings::read_ini();
    index::Con con = index::connect(cfg);
    // A table name cannot be a bound parameter, so it is joined into the text, while the id is
    // bound. Because of the inner join, a file without a body row gives the same refusal as an
    // unknown id.
    Statement st = con.db.prepare(
        "SELECT f.path, f.name, f.status, f.note, f.size, f.mtime, f.kind, b.body FROM files f JOIN " +
        con.body_table + " b ON b.rowid = f.id WHERE f.id = ?");
    st.bind(1, fid);
    if (!st.step()) return result(false, "索引にありません（更新で消えた可能性）");
    const std::string body = st.column_text(7);
    const auto chars = static_cast<std::int64_t>(count_chars(body));
    // A negative setting counts as 0, which sends an empty body. "chars" still tells the full
    // length: with a limit of 20,000 and a body of 25,000, the page gets 20,000 characters,
    // "chars" 25000 and "cut" true.
    const auto limit = std::max<std::int64_t>(cfg.preview_max_chars, 0);
    return {{"ok", true},
            {"path", st.column_text(0)},
            {"name", st.column_text(1)},
            {"status", st.column_text(2)},
            {"note", st.column_text(3)},
            {"size", st.column_int(4)},
            {"mtime", st.column_double(5)},
            {"kind", st.column_text(6)},
            {"chars", chars},
            {"body", std::string(head_chars(body, static_cast<std::size_t>(limit)))},
            {"cut", chars > limit}};
  } catch (const std::exception& e) {
    return index_failed(e, e.what());
  }
}

json Api::open_file(const std::string& path) {
  std::error_code ec;
  // With an error code passed, exists does not throw; a path that cannot be examined is answered
  // as not found.
  if (path.empty() || !std::filesystem::exists(platform::os_path(path), ec)) {
    return result(false, "見つかりません（移動・削除された可能性。索引を更新してください）: " + path);
  }
  const std::string error = platform::shell_open(path);
  return error.empty() ? result(true, "開きました") : result(false, error);
}

json Api::open_ini() {
  const std::string error = open_in_editor(settings::ini_path().string());
  if (!error.empty()) return result(false, error);
  return result(true, "設定ファイルを開きました。保存すると次の検索・次の更新から効きます");
}

json Api::folders() {
  const settings::Settings cfg = settings::read_ini();
  const std::filesystem::path db_path = settings::index_db_path(cfg);
  json out = {{"ok", true}};
  try {
    index::Con con = index::connect(cfg);
    struct Stats {
      std::int64_t files = 0, ok = 0, bad = 0, cloud = 0, name_only = 0;
      double last = 0;
    };
    // Keyed by path_key rather than by the stored text, so roots spelled differently but with the
    // same key add up to one entry. That is why the loop below adds instead of assigning.
    std::map<std::string, Stats> by_root;
    // In SQLite a comparison yields 1 or 0, so sum(status = 'cloud') counts the matching rows. A
    // status outside these groups shows up in "files" alone.
    Statement st = con.db.prepare(
        "SELECT root, count(*), sum(status IN ('ok', 'partial')), sum(status IN ('error', 'skip')), "
        "sum(status = 'cloud'), max(indexed), sum(status = 'name') FROM files GROUP BY root");
    while (st.step()) {
      Stats& s = by_root[platform::path_key(st.column_text(0))];
      s.files += st.column_int(1);
      s.ok += st.column_int(2);
      s.bad += st.column_int(3);
      s.cloud += st.column_int(4);
      s.last = std::max(s.last, st.column_double(5));
      s.name_only += st.column_int(6);
    }
    json list = json::array();
    for (const std::string& f : cfg.folders) {
      // A registered folder with no rows yet gets zeros. The contains test keeps operator[] from
      // adding an empty entry for it.
      const Stats s = by_root.contains(platform::path_key(f)) ? by_root[platform::path_key(f)] : Stats{};
      std::error_code ec;
      list.push_back({{"path", f},
                      {"exists", std::filesystem::is_directory(platform::os_path(f), ec)},
                      {"files", s.files},
                      {"ok", s.ok},
                      {"bad", s.bad},
                      {"cloud", s.cloud},
                      {"name_only", s.name_only},
                      {"last", s.last}});
    }
    Statement count = con.db.prepare("SELECT count(*) FROM files");
    // Counts the whole table, so rows under a root that is no longer registered are in the total
    // though no listed folder shows them.
    out["total"] = count.step() ? count.column_int(0) : 0;
    out["last_update"] = index::meta_get(con, "last_update");
    out["mode"] = con.mode;
    out["mode_label"] = index::mode_label(con.mode);
    out["mode_want"] = cfg.index_mode;
    out["mode_want_label"] = index::mode_label(cfg.index_mode);
    // Follows the mode of the opened index, not the one the settings ask for, because searches run
    // on the opened one.
    out["min_len"] = search::min_len(con.mode);
    out["folders"] = std::move(list);
  } catch (const std::exception& e) {
    return index_failed(e, e.what());
  }
  std::error_code ec;
  // A size that cannot be read becomes 0 below instead of failing a call whose other answers are
  // ready.
  const auto size = std::filesystem::file_size(db_path, ec);
  out["db"] = db_path.string();
  out["db_size"] = ec ? 0 : static_cast<std::int64_t>(size);
  return out;
}

json Api::pick_folder() {
  // Empty until set_folder_dialog has been called; calling an empty std::function would throw.
  if (!folder_dialog_) {
    return result(false, "フォルダを選べません: ウィンドウがないので選ぶ画面を出せません。パスを入力してください");
  }
  try {
    return folder_dialog_();
  } catch (const std::exception& e) {
    return result(false, std::string("フォルダを選べません: ") + e.what());
  }
}

namespace {

// A folder path as the user may type it: spaces and quotes around it removed, "~" and variables
// expanded, made absolute and written the way this system writes paths. "" for an empty path.
std::string normalized_folder(const std::string& path) {
  // Expansion has to come before absolute: "~/docs" would otherwise become a folder named "~"
  // under the current one.
  const std::string expanded = settings::expand(path);
  if (expanded.empty()) return {};
  // A relative path would depend on the folder the program happened to start in.
  return platform::path_text(
      platform::normalize_path(std::filesystem::absolute(platform::os_path(expanded)).string()));
}

}  // namespace

json Api::add_folder(const std::string& path) {
  // A line break in a path would write lines of its own into the settings file, and a NUL would
  // make the check below look at another folder than the one written.
  if (settings::has_control_char(path)) {
    return result(false, "フォルダのパスに改行などの制御文字が入っています。登録できません");
  }
  const std::string normalized = normalized_folder(path);
  std::error_code ec;
  if (!normalized.empty() && std::filesystem::exists(platform::os_path(normalized), ec) &&
      !std::filesystem::is_directory(platform::os_path(normalized), ec)) {
    return result(false, "フォルダではなくファイルです: " + normalized + "\nそのファイルのあるフォルダを指定してください");
  }
  // The file case has to be told apart first, since this test is true for a file as well and would
  // report it as not found.
  if (normalized.empty() || !std::filesystem::is_directory(platform::os_path(normalized), ec)) {
    return result(false, "フォルダが見つかりません: " + normalized);
  }
  if (const json busy = refuse_while_updating("変えられません"); !busy.is_null()) return busy;
  // Taken before the settings are read and held until the return, so no other holder of this lock
  // can change the list between the read and the write. Without it, one of two simultaneous
  // additions could be lost.
  platform::FileLock ini_lock = settings::lock_ini();
  const settings::Settings cfg = settings::read_ini();
  const std::string key = platform::path_key(normalized);
  // No registered folder may contain another. With "/d/a" and "/e" registered, adding "/d" absorbs
  // "/d/a" and writes "/e", "/d"; adding "/e/x" is refused because "/e" already covers it.
  std::vector<std::string> kept, absorbed;
  for (const std::string& f : cfg.folders) {
    const std::string fkey = platform::path_key(f);
    if (fkey == key) return result(false, "すでに登録してあります");
    if (inside(key, fkey)) {
      return result(false, "登録済みのフォルダの中にあります（" + f + "）。すでに対象です");
    }
    (inside(fkey, key) ? absorbed : kept).push_back(f);
  }
  kept.push_back(normalized);
  settings::write_folders(kept);
  // Comes after the write, so whatever reads the settings on this notice finds the new list.
  index::note_folders_changed();
  std::string message = "登録しました: " + normalized;
  if (!absorbed.empty()) message += "\n中に含まれる登録（" + join(absorbed, "、") + "）は、この登録にまとめました";
  if (!index::INDEXER.start(false, index::REASON_ADD_FOLDER)) {
    // Another process began an update since the check above: the folder enters with the next one.
    return result(true, message + "\nほかのウィンドウかコマンドで索引を更新中なので、このフォルダはその次の更新で索引に入ります");
  }
  return result(true, message + "\n" + std::string(INDEXING_STARTED));
}

json Api::remove_folder(const std::string& path) {
  if (const json busy = refuse_while_updating("外せません"); !busy.is_null()) return busy;
  // This first read only serves to find the writer lock. The folder list is read again below under
  // the settings lock, as it may have changed by then.
  const settings::Settings before = settings::read_ini();
  // The index is changed by one writer at a time: no run of another process may start meanwhile.
  std::optional<platform::FileLock> writer;
  try {
    writer = platform::FileLock::try_acquire(index::writer_lock_path(before));
  } catch (const Failure&) {
  }
  // The writer is empty both when another holder has the lock and when taking it threw. Only the
  // first is a reason to refuse, so writer_busy decides; otherwise the removal goes on without the
  // lock.
  if (!writer && index::writer_busy(before)) return refuse_while_updating("外せません", true);
  platform::FileLock ini_lock = settings::lock_ini();
  const settings::Settings cfg = settings::read_ini();
  // The path as listed, or as typed (with a trailing separator, "~" or a relative form): both
  // name the same registered folder.
  const std::string key = platform::path_key(path);
  const std::string typed_key = platform::path_key(normalized_folder(path));
  std::vector<std::string> kept, removed;
  for (const std::string& f : cfg.folders) {
    const std::string fkey = platform::path_key(f);
    (fkey == key || fkey == typed_key ? removed : kept).push_back(f);
  }
  if (removed.empty()) {
    std::string message = "対象フォルダに登録されていません: " + path;
    for (const std::string& f : cfg.folders) {
      // Points to the nearest mistake: asking to remove "/d" while "/d/a" is registered names
      // "/d/a", and asking for "/d/a/b" names the "/d/a" that contains it.
      if (inside(platform::path_key(f), typed_key)) {
        message += "\n（登録してあるのは、その中の " + f + " です）";
      } else if (inside(typed_key, platform::path_key(f))) {
        message += "\n（登録してあるのは、それを含む " + f + " です）";
      }
    }
    return result(false, message);
  }
  // The settings change before the index does. If the index then fails, the folder is already out
  // of the list, and the message leaves its rows to the next update.
  settings::write_folders(kept);
  index::note_folders_changed();
  try {
    index::Con con = index::connect(cfg);
    for (const std::string& f : removed) index::drop_root(con, f);
    con.commit();
  } catch (const std::exception& e) {
    return result(false, std::string("外しましたが、索引から消せませんでした（次の更新で消えます）: ") + e.what());
  }
  // The stored texts are removed by a run, with its progress shown, once the lock is given back.
  writer.reset();
  // The result is not checked: the folder is out of the list and its rows are gone, so the removal
  // succeeded whether or not this run begins.
  index::INDEXER.start(false, index::REASON_REMOVE_FOLDER);
  return result(true, "対象から外し、索引からも消しました: " + join(removed, "、"));
}

// Text in `what` completes the sentence, as in "変えられません". Nothing is locked here, so another
// process can begin right after a null answer; callers therefore take the writer lock or handle a
// refused start. With `elsewhere` true the answer is never null, which lets them return it
// directly.
json Api::refuse_while_updating(std::string_view what, bool elsewhere) {
  // A small run over watched changes ends within moments: the user's change waits for it.
  index::INDEXER.wait_for_live_run(10);
  // The program's own run is tested first because its message offers the stop button, which the
  // message for a run elsewhere does not.
  if (index::INDEXER.running()) {
    return result(false, "索引の更新中は" + std::string(what) + "。終わってから（または［止める］のあと）にしてください");
  }
  if (elsewhere || index::INDEXER.busy_elsewhere()) {
    return result(false, "ほかのウィンドウかコマンドで索引を更新中なので" + std::string(what) +
                             "。終わってからもう一度どうぞ");
  }
  return json();
}

json Api::index_rebuild() {
  if (const json busy = refuse_while_updating("作り直せません"); !busy.is_null()) return busy;
  const settings::Settings cfg = settings::read_ini();
  std::string aside;
  {
    // Held only within this block: the run started further down writes the index too and needs the
    // lock given back.
    std::optional<platform::FileLock> writer = platform::FileLock::try_acquire(index::writer_lock_path(cfg));
    if (!writer) return refuse_while_updating("作り直せません", true);
    try {
      aside = index::set_aside(cfg);
    } catch (const std::exception& e) {
      return result(false, std::string("索引を作り直せません: ") + e.what());
    }
  }
  if (!aside.empty()) settings::log("[index] 索引ファイルを脇へ移しました: " + aside);
  // Without folders there is nothing to build, so moving the old file away already completes the
  // request.
  if (cfg.folders.empty()) return result(true, "索引を新しくしました（対象フォルダはまだありません）");
  // At this point the old file has been moved, so the refusal says so and sends the user to a
  // normal update.
  if (!index::INDEXER.start(true, index::REASON_REBUILD)) {
    return result(false, "索引ファイルは脇へ移しましたが、更新を始められませんでした。［今すぐ更新］でもう一度どうぞ");
  }
  std::string message = "索引を作り直し始めました";
  if (!aside.empty()) message += "（前の索引ファイルは " + aside + " に残してあります）";
  return result(true, message);
}

json Api::index_start(bool force) {
  const settings::Settings cfg = settings::read_ini();
  if (cfg.folders.empty()) return result(false, "対象フォルダがありません。［対象フォルダ］から足してください");
  if (!index::INDEXER.start(force, force ? index::REASON_REBUILD : index::REASON_MANUAL)) {
    // A false from start has two causes; this call separates a run in another process from one of
    // our own.
    if (index::INDEXER.busy_elsewhere()) {
      return result(false, "ほかのウィンドウかコマンドで索引を更新中です。終わってからもう一度どうぞ");
    }
    return result(false, "いま更新中です");
  }
  // An empty message: success is reported with nothing to show.
  return result(true, "");
}

json Api::index_cancel() {
  index::INDEXER.cancel();
  // Says that the request was passed on, not that a run existed or has ended.
  return {{"ok", true}};
}

json Api::index_status() {
  // Read before the record, so a change between the two makes the page look again at once.
  const std::uint64_t version = index::status_changes();
  const settings::Settings cfg = settings::read_ini();
  const index::IndexStatus s = index::INDEXER.status();
  json out = index::to_json(s);
  out["auto_update_min"] = cfg.auto_update_min;
  // Asked only when no run is going on here, so the page never gets both states at once.
  if (!s.running && index::INDEXER.busy_elsewhere()) {
    out["elsewhere"] = true;
    out["elsewhere_message"] = "ほかのウィンドウかコマンドで索引を更新中です";
  }
  out.update(index::watch_status_json());
  const double last = index::INDEXER.last_finished();
  if (!s.running && cfg.auto_update_min > 0 && last != 0) {
    const double left = last + static_cast<double>(cfg.auto_update_min) * 60 - platform::now_seconds();
    // Seconds to the next automatic update. With the last run finished at 1000, an interval of 30
    // minutes and the time at 2500, 1000 + 1800 - 2500 gives 300; an overdue update gives 0. The
    // key is absent during a run, with the interval at 0 or before a first run has finished.
    out["next_in"] = std::max<std::int64_t>(0, static_cast<std::int64_t>(left));
  }
  // Set after the merge of the watch status, so no key from there can replace it.
  out["version"] = version;
  return out;
}

json Api::index_wait(std::int64_t known, std::int64_t timeout_ms) {
  if (known >= 0) {
    // Clamped while still in milliseconds: -5 waits 0 s, 1500 waits 1.5 s and 90000 is cut to 60
    // s.
    const std::int64_t ms = std::clamp<std::int64_t>(timeout_ms, 0, INDEX_WAIT_LIMIT_MS);
    index::wait_status_change(static_cast<std::uint64_t>(known), static_cast<double>(ms) / 1000);
  }
  return index_status();
}

json Api::problems() {
  try {
    index::Con con = index::connect(settings::read_ini());
    // The limit applies to these rows alone; the unlisted folders come on top of it.
    Statement st = con.db.prepare(
        "SELECT path, status, note, size, mtime FROM files WHERE status NOT IN ('ok', 'name') "
        "ORDER BY status, path LIMIT 30000");
    json rows = json::array();
    // Folders the last run could not list come first: everything under them is unknown.
    const json unlisted = json::parse(index::meta_get(con, "unlisted", "[]"), nullptr, false);
    // Parsing was told not to throw, so unreadable text gives a discarded value, which is no
    // array, and the stored file rows are still shown.
    if (unlisted.is_array()) {
      for (const json& u : unlisted) {
        if (!u.is_object() || !u.contains("path") || !u["path"].is_string()) continue;
        rows.push_back({{"path", u["path"]},
                        {"status", index::STATUS_ERROR},
                        {"note", u.value("note", "")},
                        {"size", 0},
                        {"mtime", 0}});
      }
    }
    while (st.step()) {
      rows.push_back({{"path", st.column_text(0)},
                      {"status", st.column_text(1)},
                      {"note", st.column_text(2)},
                      {"size", st.column_int(3)},
                      {"mtime", st.column_double(4)}});
    }
    // The list stops at 30000 rows; the count says how many there are in all.
    Statement count = con.db.prepare("SELECT count(*) FROM files WHERE status NOT IN ('ok', 'name')");
    // With 40,000 problem files and 2 unlisted folders, the total is 40,002.
    const std::int64_t total = count.step() ? count.column_int(0) + (unlisted.is_array() ? static_cast<std::int64_t>(unlisted.size()) : 0)
                                            : static_cast<std::int64_t>(rows.size());
    return {{"ok", true}, {"rows", std::move(rows)}, {"total", total}};
  } catch (const std::exception& e) {
    return index_failed(e, e.what());
  }
}

json Api::explain(const std::string& path) {
  if (settings::has_control_char(path)) return result(false, "パスに改行などの制御文字が入っています");
  // Only the text is worked on, with no test that the path exists, so a deleted or never indexed
  // file can be asked about too.
  const std::string normalized = normalized_folder(path);
  if (normalized.empty()) return result(false, "パスを入れてください");
  try {
    const settings::Settings cfg = settings::read_ini();
    index::Con con = index::connect(cfg);
    return index::explain(cfg, con, normalized);
  } catch (const std::exception& e) {
    return index_failed(e, failure_text(e));
  }
}

void Api::jslog(const json& msg) {
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw and lose the entry.
  const std::string text = msg.is_string() ? msg.get<std::string>()
                                           : msg.dump(-1, ' ', false, json::error_handler_t::replace);
  // Made valid before the cut, so the 500 are counted over whole characters.
  settings::log("[js] " + std::string(head_chars(to_valid_utf8(text), 500)));
}

}  // namespace quarvel::app

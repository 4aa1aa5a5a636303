#include "index/indexer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/failure.h"
#include "common/unicode.h"
#include "extract/norm.h"
#include "index/database.h"
#include "index/kinds.h"
#include "index/legacy_pass.h"
#include "index/live.h"
#include "index/ocr_pass.h"
#include "index/scan.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "settings/log.h"

namespace quarvel::index {

Indexer INDEXER;

namespace {

struct StatusSignal {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t count = 0;  // Guarded by mu.
};

// Leaked on purpose: a page's waiting call may still sleep on it while the program exits.
StatusSignal& status_signal() {
  static StatusSignal* signal = new StatusSignal;
  return *signal;
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view STOPPED_SWITCH =
    "索引の方式の切り替えを途中で止めました（前の方式のまま使えます）";
constexpr std::string_view STOPPED_RUN = "索引の更新を途中で止めました（読んだ分までは使えます）";

std::string format_done(const IndexStatus& s, double seconds) {
  char buf[256];
  // Files listed by their names only are counted apart: they are neither problems nor read.
  const std::string names = s.names > 0 ? "／名前だけ " + std::to_string(s.names) + " 件" : "";
  std::snprintf(buf, sizeof buf, "索引を更新しました（追加 %lld／更新 %lld／削除 %lld／読めない %lld%s・%.0f 秒）",
                static_cast<long long>(s.added), static_cast<long long>(s.updated),
                static_cast<long long>(s.removed), static_cast<long long>(s.errors), names.c_str(), seconds);
  return buf;
}

// "/x（名前だけ 12 件）" for a folder indexed for the first time whose files are all of types no
// reader takes, so that registering it does not look as if nothing had been found; else "".
std::string names_only_folder(const RootPlan& plan) {
  if (!plan.complete || !plan.old.empty() || plan.todo.empty()) return {};
  for (const TodoEntry& e : plan.todo) {
    if (e.kind != KIND_OTHER) return {};
  }
  return plan.root + "（名前だけ " + std::to_string(plan.todo.size()) + " 件）";
}

// Copies every document of the connection's mode into the tables of mode `want`, in batches of 200
// read through a second connection, then drops the old tables. Stoppable: the old mode then stays.
void convert(Indexer& ix, Con& con, const settings::Settings& cfg, const std::string& want) {
  const std::string old_mode = con.mode;
  const std::string old_table = con.body_table;
  std::int64_t count = 0;
  {
    Statement st = con.db.prepare("SELECT count(*) FROM " + old_table);
    if (st.step()) count = st.column_int(0);
  }
  const std::string arrow =
      std::string(mode_label(old_mode)) + " → " + std::string(mode_label(want));
  settings::log("[index] 索引の方式を切り替えます: " + arrow + "（" + std::to_string(count) + " 件）");
  ix.update([&](IndexStatus& s) {
    s.phase = PHASE_SWITCH;
    s.current = arrow;
    s.todo_total = count;
    s.todo_done = 0;
    s.read_started = platform::now_seconds();
  });
  // The new tables take the current text form; should the switch stop, the old tables keep theirs.
  const std::string old_form = meta_get(con, "text_form");
  detail::drop_doc_tables(con.db, want);
  detail::make_doc_tables(con.db, want);
  meta_set(con, "text_form", std::to_string(TEXT_FORM));
  con.commit();

  // Documents are stored in the new mode through a Con that shares the run's connection.
  Con target{std::move(con.db), want, want == TRIGRAM ? "docs" : "docs_store"};
  const std::atomic<bool>& stop = ix.stop_requested();
  {
    Database reader(settings::index_db_path(cfg));
    register_fts(reader.handle());  // the trigram table needs its tokenizer even to be read
    sqlite3_busy_timeout(reader.handle(), 30000);
    Statement next = reader.prepare("SELECT rowid, name, body FROM " + old_table +
                                    " WHERE rowid > ? ORDER BY rowid LIMIT 200");
    std::int64_t last = 0;
    auto last_commit = Clock::now();
    while (!stop) {
      next.bind(1, last);
      std::int64_t rows = 0;
      while (next.step()) {
        last = next.column_int(0);
        std::string name = next.column_text(1), body = next.column_text(2);
        extract::fold_lookalikes(name);
        extract::fold_lookalikes(body);
        doc_put(target, last, name, body);
        ++rows;
      }
      next.reset();
      if (rows == 0) break;
      ix.update([&](IndexStatus& s) { s.todo_done += rows; });
      if (Clock::now() - last_commit > std::chrono::seconds(2)) {
        target.commit();
        last_commit = Clock::now();
      }
    }
  }
  con.db = std::move(target.db);
  if (stop) {
    detail::drop_doc_tables(con.db, want);
    meta_set(con, "text_form", old_form.empty() ? "1" : old_form);
    con.commit();
    settings::log("[index] 方式の切り替えを途中で止めました（前の方式のまま）");
    return;
  }
  con.db.begin_write();
  detail::drop_doc_tables(con.db, old_mode);
  meta_set(con, "index_mode", want);
  con.commit();
  con.mode = want;
  con.body_table = target.body_table;
  con.text_form = TEXT_FORM;
  settings::log("[index] 索引の方式を " + std::string(mode_label(want)) + " に切り替えました");
  ix.update([](IndexStatus& s) {
    s.todo_total = 0;
    s.todo_done = 0;
  });
}

// Removes the stored texts of files the index no longer lists: a removed folder leaves them
// behind so that removing it is quick. Stoppable; the rest goes next time.
std::int64_t forget_bodies(Indexer& ix, Con& con) {
  bool shown = false;
  const std::int64_t removed = heal_orphans(con, [&](std::int64_t done, std::int64_t total) {
    ix.update([&](IndexStatus& s) {
      if (!shown) {
        s.phase = PHASE_FORGET;
        s.current.clear();
        s.todo_total = total;
        s.read_started = platform::now_seconds();
      }
      s.todo_done = done;
    });
    shown = true;
    return !ix.stop_requested();
  });
  if (removed > 0) {
    settings::log("[index] ファイルの行がない本文を " + std::to_string(removed) + " 件消しました（外したフォルダの分など）");
    ix.update([](IndexStatus& s) {
      s.todo_total = 0;
      s.todo_done = 0;
    });
  }
  return removed;
}

// Rebuilds the index from the stored texts when it was written in an older form (the files are not
// read again). Stoppable: searching keeps using the old form until it is done.
void renew_pairs(Indexer& ix, Con& con) {
  const std::string label(mode_label(con.mode));
  settings::log("[index] " + label + "の索引を新しい形に作り直します（ファイルは読み直しません）");
  ix.update([](IndexStatus& s) {
    s.phase = PHASE_RENEW;
    s.current.clear();
    s.todo_total = 0;
    s.todo_done = 0;
    s.read_started = platform::now_seconds();
  });
  const bool done = rebuild_pairs(con, [&](std::int64_t n, std::int64_t total) {
    ix.update([&](IndexStatus& s) {
      s.todo_total = total;
      s.todo_done = n;
    });
    return !ix.stop_requested();
  });
  settings::log(done ? "[index] " + label + "の索引を新しい形にしました"
                     : std::string("[index] 索引の作り直しを途中で止めました（次の更新で続けます）"));
  ix.update([](IndexStatus& s) {
    s.todo_total = 0;
    s.todo_done = 0;
  });
}

// After a run that freed much of the index file (a folder removed, the mode switched, many files
// gone), the file is made to follow the data again.
void give_back_space(Indexer& ix, Con& con, std::int64_t forgotten) {
  ix.update([](IndexStatus& s) {
    s.phase = PHASE_RECLAIM;
    s.current.clear();
  });
  // A full-text index only marks removed documents as gone; after a large removal it is rewritten
  // without them, so that their pages come free.
  if (forgotten > 0) {
    Statement st = con.db.prepare(con.mode == TRIGRAM ? "SELECT count(*) FROM docs_docsize"
                                                      : "SELECT count(*) FROM docs_bi_docsize");
    const std::int64_t kept = st.step() ? st.column_int(0) : 0;
    if (static_cast<double>(forgotten) >= RECLAIM_SHARE * static_cast<double>(kept + forgotten)) compact_index(con);
  }
  if (const std::int64_t freed = reclaim_space(con); freed > 0) {
    settings::log("[index] 索引ファイルの空きを返しました（" + std::to_string(freed / (1024 * 1024)) + " MB）");
  }
}

}  // namespace

std::optional<std::int64_t> eta(const IndexStatus& s, double now) {
  if (s.phase == PHASE_PREPARE || s.phase == PHASE_COUNT) return std::nullopt;
  double left = 0;
  if (s.todo_total > s.todo_done) {
    if (!s.read_started || s.todo_done < 5 || now - *s.read_started < 3) return std::nullopt;
    left += static_cast<double>(s.todo_total - s.todo_done) * (now - *s.read_started) /
            static_cast<double>(s.todo_done);
  }
  if (s.legacy_total > s.legacy_done) {
    const double per_file = s.legacy_started && s.legacy_done >= 2
                                ? (now - *s.legacy_started) / static_cast<double>(s.legacy_done)
                                : LEGACY_SEC_GUESS;
    left += static_cast<double>(s.legacy_total - s.legacy_done) * per_file;
  }
  return static_cast<std::int64_t>(left);
}

nlohmann::json to_json(const IndexStatus& s) {
  nlohmann::json j = {{"running", s.running}};
  if (!s.ever_started) return j;
  j["phase"] = s.phase;
  j["reason"] = s.reason;
  j["force"] = s.force;
  j["started"] = s.started;
  j["root"] = s.root;
  j["current"] = s.current;
  j["scanned"] = s.scanned;
  j["added"] = s.added;
  j["updated"] = s.updated;
  j["removed"] = s.removed;
  j["errors"] = s.errors;
  j["names"] = s.names;
  j["todo_total"] = s.todo_total;
  j["todo_done"] = s.todo_done;
  j["read_started"] = s.read_started ? nlohmann::json(*s.read_started) : nlohmann::json(nullptr);
  j["legacy_total"] = s.legacy_total;
  j["legacy_done"] = s.legacy_done;
  j["legacy_started"] =
      s.legacy_started ? nlohmann::json(*s.legacy_started) : nlohmann::json(nullptr);
  j["message"] = s.message;
  if (s.finished_at) j["finished_at"] = *s.finished_at;
  j["runs_ended"] = s.runs_ended;
  if (s.elapsed) j["elapsed"] = *s.elapsed;
  if (s.running) j["eta"] = s.eta ? nlohmann::json(*s.eta) : nlohmann::json(nullptr);
  if (s.eta_at) j["eta_at"] = *s.eta_at;
  return j;
}

Indexer::~Indexer() {
  cancel();
  wait_idle(1e9);
}

bool Indexer::claim(std::string_view reason, bool force, bool live) {
  std::lock_guard lock(mu_);
  if (status_.running) return false;
  // One writer at a time across processes: a run here and a removal or a run in another process
  // over the same index would otherwise save rows the other has just deleted.
  std::optional<std::filesystem::path> lock_path;
  try {
    lock_path = writer_lock_path(settings::read_ini());
  } catch (const std::exception&) {
    // Unreadable settings: the run itself reports them.
  }
  if (lock_path) {
    writer_ = platform::FileLock::try_acquire(*lock_path);
    if (!writer_ && platform::FileLock::held(*lock_path)) return false;
  }
  stop_ = false;
  live_ = live;
  status_ = IndexStatus{};
  status_.runs_ended = runs_ended_;
  status_.ever_started = true;
  status_.running = true;
  status_.phase = PHASE_PREPARE;
  status_.reason = reason;
  status_.force = force;
  status_.started = platform::now_seconds();
  note_status_change();
  return true;
}

bool Indexer::start(bool force, std::string_view reason) {
  // A small run over watched changes ends within moments: a full run waits for it rather than
  // being refused (a folder just registered would otherwise wait for the periodic update).
  wait_for_live_run(10);
  if (!claim(reason, force, false)) return false;
  // Detached: a run must not keep the program alive. The destructor waits for it instead, so
  // the worker never uses a destroyed Indexer.
  std::thread([this] { run(); }).detach();
  return true;
}

bool Indexer::running() const {
  std::lock_guard lock(mu_);
  return status_.running;
}

bool Indexer::busy_elsewhere() const {
  if (running()) return false;
  try {
    return writer_busy(settings::read_ini());
  } catch (const std::exception&) {
    return false;
  }
}

IndexStatus Indexer::status() const {
  IndexStatus copy;
  {
    std::lock_guard lock(mu_);
    copy = status_;
  }
  if (copy.running) {
    const double now = platform::now_seconds();
    copy.elapsed = std::round((now - copy.started) * 10) / 10;
    copy.eta = eta(copy, now);
    if (copy.eta) copy.eta_at = platform::local_time_text(now + static_cast<double>(*copy.eta), "%H:%M");
  }
  return copy;
}

double Indexer::last_finished() const {
  std::lock_guard lock(mu_);
  return last_finished_;
}

bool Indexer::wait_idle(double timeout_sec) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                        [this] { return !status_.running; });
}

void Indexer::update(const std::function<void(IndexStatus&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(status_);
  }
  note_status_change();
}

void Indexer::run() {
  const double t0 = platform::now_seconds();
  std::string message;
  try {
    const settings::Settings cfg = settings::read_ini();
    bool force;
    {
      std::lock_guard lock(mu_);
      force = status_.force;
    }
    Con con = connect(cfg);

    // Folders that are no longer walked on their own are settled before anything is read: what
    // another registered folder now reaches is handed to it, the rest is forgotten.
    const std::vector<RootScope> scopes = root_scopes(cfg.folders);
    std::set<std::string> walked;
    for (const RootScope& scope : scopes) walked.insert(platform::path_key(scope.root));
    std::vector<std::string> roots;
    {
      Statement st = con.db.prepare("SELECT DISTINCT root FROM files");
      while (st.step()) roots.push_back(st.column_text(0));
    }
    for (const std::string& root : roots) {
      if (!walked.contains(platform::path_key(root))) rehome_root(con, root, scopes);
    }
    con.commit();
    const std::int64_t forgotten = forget_bodies(*this, con);
    if (pairs_outdated(con) && cfg.index_mode == con.mode && !stop_) renew_pairs(*this, con);

    bool switch_stopped = false;
    if (con.mode != cfg.index_mode && !stop_) {
      convert(*this, con, cfg, cfg.index_mode);
      switch_stopped = con.mode != cfg.index_mode;
    }
    if (switch_stopped) {
      message = STOPPED_SWITCH;
    } else {
      std::vector<std::string> missing;
      std::vector<RootPlan> plans;
      for (const RootScope& scope : scopes) {
        if (stop_) break;
        std::error_code ec;
        if (!std::filesystem::is_directory(platform::os_path(scope.root), ec)) {
          missing.push_back(scope.root);
          settings::log("[index] 見つかりません（前回の索引は残します）: " + scope.root);
          continue;
        }
        plans.push_back(plan_root(*this, con, cfg, scope, force));
      }
      std::vector<std::string> unlisted;
      nlohmann::json unlisted_rows = nlohmann::json::array();
      for (const RootPlan& plan : plans) {
        for (const Unlisted& u : plan.unlisted) {
          unlisted.push_back(u.path + "（" + u.reason + "）");
          unlisted_rows.push_back({{"path", u.path}, {"note", "フォルダを読めません: " + u.reason}});
        }
      }
      update([&](IndexStatus& s) { s.errors += static_cast<std::int64_t>(unlisted.size()); });
      std::int64_t to_read = 0, legacy_count = 0;
      for (const RootPlan& plan : plans) {
        for (const TodoEntry& e : plan.todo) ++(is_legacy_ext(e.ext) ? legacy_count : to_read);
      }
      std::int64_t scanned = 0;
      update([&](IndexStatus& s) {
        s.todo_total = to_read;
        s.todo_done = 0;
        s.read_started = platform::now_seconds();
        s.legacy_total = legacy_count;
        scanned = s.scanned;
      });
      settings::log("[index] 数え終わり: 対象 " + std::to_string(scanned) + " 件・読む " +
                    std::to_string(to_read) + " 件・古い Office " + std::to_string(legacy_count) +
                    " 件");
      std::vector<LegacyItem> legacy;
      for (const RootPlan& plan : plans) {
        if (stop_) break;
        index_root(*this, con, cfg, plan, legacy);
      }
      // Legacy Office files come last, so that a slow office never delays the other files.
      if (!legacy.empty() && !stop_) index_legacy(*this, con, cfg, legacy);
      // Pictures come after everything else: a page takes seconds, a text file a millisecond.
      std::string ocr_line;
      if (!stop_) ocr_line = index_ocr(*this, con, cfg);
      meta_set(con, "last_update", platform::local_time_text(platform::now_seconds(), "%Y-%m-%d %H:%M:%S"));
      // The problem list shows the folders this run could not list, until a run lists them.
      if (!stop_) meta_set(con, "unlisted", unlisted_rows.dump());
      con.commit();
      // Give the space of the write-ahead log back once the run's writing is done. Truncating
      // waits for readers of older snapshots; the end of a run is not worth a long wait for them.
      sqlite3_busy_timeout(con.db.handle(), 1000);
      try {
        con.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      } catch (const DatabaseError&) {
        // A reader still holds an old snapshot: the log is reused instead.
      }
      sqlite3_busy_timeout(con.db.handle(), 30000);
      IndexStatus now;
      {
        std::lock_guard lock(mu_);
        now = status_;
      }
      message = stop_ ? std::string(STOPPED_RUN) : format_done(now, platform::now_seconds() - t0);
      if (!missing.empty()) {
        message += "\n見つからないフォルダ（前回の索引は残しています）: " + join(missing, "、");
      }
      if (!ocr_line.empty()) message += "\n" + ocr_line;
      if (!unlisted.empty()) {
        message += "\n読めないフォルダ（前回の索引は残しています）: " + join(unlisted, "、");
      }
      std::vector<std::string> names_only;
      for (const RootPlan& plan : plans) {
        if (std::string folder = names_only_folder(plan); !folder.empty() && !stop_) names_only.push_back(std::move(folder));
      }
      if (!names_only.empty()) {
        message += "\n中身を読める種類のファイルがないフォルダ（ファイル名で探せます）: " + join(names_only, "、");
      }
    }
    if (!stop_) give_back_space(*this, con, forgotten);
  } catch (const Failure& f) {
    settings::log("索引の更新に失敗しました\n" + f.with_kind() + (f.detail().empty() ? "" : "\n" + f.detail()));
    message = "索引の更新に失敗しました: " + f.with_kind();
    if (const auto* db = dynamic_cast<const DatabaseError*>(&f); db && db->damaged()) {
      message += "\n" + std::string(REBUILD_ADVICE);
    }
  } catch (const std::exception& e) {
    settings::log(std::string("索引の更新に失敗しました\n") + e.what());
    message = std::string("索引の更新に失敗しました: Error: ") + e.what();
  }
  finish(message);
}

void Indexer::finish(const std::string& message) {
  bool live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  settings::log((live ? "[live] " : "[index] ") + message);
  const double now = platform::now_seconds();
  {
    std::lock_guard lock(mu_);
    writer_.reset();
    if (!live) last_finished_ = now;
    status_.running = false;
    status_.phase.clear();
    status_.current.clear();
    status_.message = message;
    status_.finished_at = platform::local_time_text(now, "%H:%M:%S");
    status_.runs_ended = ++runs_ended_;
  }
  idle_.notify_all();
  note_status_change();
}

bool Indexer::start_changes(const ChangeSet& changes) {
  if (!claim(REASON_LIVE, false, true)) return false;
  // Detached for the same reason as a full run; the destructor waits for it.
  std::thread([this, changes] { run_changes(changes); }).detach();
  return true;
}

void Indexer::wait_for_live_run(double timeout_sec) const {
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [this] { return !status_.running || !live_; });
}

void Indexer::run_changes(const ChangeSet& changes) {
  const double t0 = platform::now_seconds();
  std::string message;
  try {
    const settings::Settings cfg = settings::read_ini();
    Con con = connect(cfg);
    apply_changes(*this, con, cfg, changes);
    IndexStatus now;
    {
      std::lock_guard lock(mu_);
      now = status_;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "変更を反映しました（%zu 件の変更・追加 %lld／更新 %lld／削除 %lld／読めない %lld・%.1f 秒）",
                  changes.size(), static_cast<long long>(now.added), static_cast<long long>(now.updated),
                  static_cast<long long>(now.removed), static_cast<long long>(now.errors),
                  platform::now_seconds() - t0);
    message = stop_ ? std::string(STOPPED_RUN) : std::string(buf);
  } catch (const Failure& f) {
    settings::log("変更を索引に反映できませんでした\n" + f.with_kind() + (f.detail().empty() ? "" : "\n" + f.detail()));
    message = "索引の更新に失敗しました: " + f.with_kind();
  } catch (const std::exception& e) {
    settings::log(std::string("変更を索引に反映できませんでした\n") + e.what());
    message = std::string("索引の更新に失敗しました: Error: ") + e.what();
  }
  finish(message);
}

std::uint64_t status_changes() {
  StatusSignal& s = status_signal();
  std::lock_guard lock(s.mu);
  return s.count;
}

void note_status_change() {
  StatusSignal& s = status_signal();
  {
    std::lock_guard lock(s.mu);
    ++s.count;
  }
  s.changed.notify_all();
}

std::uint64_t wait_status_change(std::uint64_t known, double timeout_sec) {
  StatusSignal& s = status_signal();
  std::unique_lock lock(s.mu);
  s.changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_sec)),
                     [&] { return s.count != known; });
  return s.count;
}

}  // namespace quarvel::index

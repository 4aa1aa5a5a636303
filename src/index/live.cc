#include "index/live.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/failure.h"
#include "index/kinds.h"
#include "index/legacy_pass.h"
#include "index/scan.h"
#include "index/walk.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/paths.h"
#include "platform/watch.h"
#include "settings/log.h"

namespace quarvel::index {
namespace {

// How often the loop reads the settings again; also how long a batch waits before it is offered
// again while another run holds the index.
constexpr double SETTINGS_EVERY_SEC = 15;

// A change of the registered folders told by note_folders_changed, and the watcher the loop waits
// on (nullptr while it has none or is replacing it), so that the wait can be ended early.
std::mutex changed_mu;
std::condition_variable changed_cv;
bool folders_changed = false;
platform::Watcher* waiting_on = nullptr;

bool take_folders_changed() {
  std::lock_guard guard(changed_mu);
  return std::exchange(folders_changed, false);
}

void set_waiting_on(platform::Watcher* watcher) {
  std::lock_guard guard(changed_mu);
  waiting_on = watcher;
}
constexpr double RETRY_SEC = 0.5;

// Whether `path` lies strictly inside `folder` (both path texts, normalised).
bool under(std::string_view path, std::string_view folder) { return platform::path_under(path, folder); }

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(platform::os_path(path), ec);
}

// The registered folder whose walk reaches `path`: earlier registered folders come first, so a
// folder registered inside a later one owns its files, as in a full run.
const RootScope* owner(const std::vector<RootScope>& scopes, const std::string& path) {
  for (const RootScope& s : scopes) {
    const std::string root = platform::normalize_path(s.root);
    if (path == root || under(path, root)) return &s;
  }
  return nullptr;
}

// Whether the walk of `root` reaches `path`: every folder between them is entered by the walk.
bool reachable(const std::string& root, const std::string& path, const settings::Settings& cfg) {
  const std::string base = platform::normalize_path(root);
  const char sep = platform::path_separator();
  for (std::size_t slash = path.find(sep, base.size() + 1); slash != std::string::npos;
       slash = path.find(sep, slash + 1)) {
    const platform::PathState st = platform::stat_beneath(root, path.substr(0, slash));
    if (st.error || !st.entry.is_dir || folder_excluded(st.entry, cfg) != Excluded::Nothing) return false;
  }
  return true;
}

// Adds to plan.old the rows of the plan's folder at `path` or under it: the rows the changed path
// is compared with, and those that go when it is not found again.
void load_rows(Con& con, RootPlan& plan, const std::string& path) {
  Statement st = con.db.prepare(
      "SELECT id, path, size, mtime, status, kind FROM files WHERE root = ? AND (path = ? OR (path >= ? AND path < ?))");
  // Every path under the folder begins with its path and the separator; the bound above is the
  // character after the separator ("0" after "/", "]" after "\\").
  const char sep = platform::path_separator();
  st.bind(1, plan.root).bind(2, path).bind(3, path + sep).bind(4, path + static_cast<char>(sep + 1));
  while (st.step()) {
    plan.old.emplace(platform::path_key(st.column_text(1)),
                     OldState{st.column_int(0), st.column_int(2), st.column_double(3), st.column_text(4),
                              st.column_text(5)});
  }
}

// Whether `path` or a folder above it is in `covered`; a folder may be written with its closing
// separator ("/", "C:\\").
bool covered_by(const std::set<std::string>& covered, const std::string& path) {
  for (std::string_view at = path; !at.empty();) {
    if (covered.contains(std::string(at))) return true;
    const std::size_t slash = at.rfind(platform::path_separator());
    if (slash == std::string_view::npos) return false;
    if (covered.contains(std::string(at.substr(0, slash + 1)))) return true;
    at = at.substr(0, slash);
  }
  return false;
}

std::size_t max_changed_paths() {
  const std::optional<std::string> v = platform::env_value("QUARVEL_TEST_MAX_CHANGED_PATHS");
  std::size_t n = 0;
  if (v && std::from_chars(v->data(), v->data() + v->size(), n).ec == std::errc() && n > 0) return n;
  return MAX_CHANGED_PATHS;
}

std::mutex state_mu;
WatchState state;  // Guarded by state_mu.

void set_state(const std::function<void(WatchState&)>& change) {
  bool changed;
  {
    std::lock_guard lock(state_mu);
    const WatchState was = state;
    change(state);
    changed = was.on != state.on || was.folders != state.folders || was.limited != state.limited || was.runs != state.runs;
  }
  // The page shows whether the folders are watched: tell it of a change, and only of one (the
  // settings are looked at again and again).
  if (changed) note_status_change();
}

}  // namespace

void Coalescer::touch(double now) {
  if (pending_.empty()) first_ = now;
  last_ = now;
}

void Coalescer::add_path(const std::string& path, double now) {
  touch(now);
  pending_.paths.insert(path);
}

void Coalescer::add_whole(const std::string& root, double now) {
  touch(now);
  pending_.whole.insert(root);
}

std::optional<double> Coalescer::due_in(double now) const {
  if (pending_.empty()) return std::nullopt;
  const double due = std::min(last_ + quiet_, first_ + longest_);
  return std::max(0.0, due - now);
}

ChangeSet Coalescer::take() {
  ChangeSet out = std::move(pending_);
  pending_ = ChangeSet{};
  return out;
}

std::set<std::string> Coalescer::take_paths() {
  std::set<std::string> paths = std::move(pending_.paths);
  pending_.paths.clear();
  return paths;
}

void Coalescer::put_back(ChangeSet changes, double now) {
  first_ = now - longest_;
  last_ = now - quiet_;
  pending_.paths.merge(changes.paths);
  pending_.whole.merge(changes.whole);
}

void apply_changes(Indexer& ix, Con& con, const settings::Settings& cfg, const ChangeSet& changes) {
  const std::vector<RootScope> scopes = root_scopes(cfg.folders);
  const OwnFiles own(cfg);
  const std::atomic<bool>& stop = ix.stop_requested();
  ix.update([](IndexStatus& s) { s.phase = PHASE_COUNT; });

  // A registered folder itself changed, or its changes were lost: it is planned whole, as a full
  // run plans it.
  std::set<std::string> whole = changes.whole;
  for (const std::string& path : changes.paths) {
    if (const RootScope* s = owner(scopes, path); s && path == platform::normalize_path(s->root)) whole.insert(s->root);
  }
  std::vector<RootPlan> plans;
  for (const RootScope& s : scopes) {
    if (stop) break;
    // A registered folder that is missing keeps its entries, as in a full run.
    if (whole.contains(s.root) && is_folder(s.root)) plans.push_back(plan_root(ix, con, cfg, s, false));
  }

  std::map<std::string, std::size_t> plan_of;  // scope root -> index in plans, for partial plans
  std::set<std::string> covered;               // changed paths looked at, with all under them
  for (const std::string& path : changes.paths) {
    if (stop) break;
    // Paths come sorted, so a changed folder comes before anything inside it: a path is covered
    // when it or one of the folders above it was looked at.
    if (covered_by(covered, path)) continue;
    const RootScope* scope = owner(scopes, path);
    if (!scope || whole.contains(scope->root) || !is_folder(scope->root)) continue;
    auto [at, fresh] = plan_of.emplace(scope->root, plans.size());
    if (fresh) {
      plans.emplace_back();
      plans.back().root = scope->root;
    }
    RootPlan& plan = plans[at->second];
    load_rows(con, plan, path);
    covered.insert(path);
    // What the walk would not reach is not seen: its rows go, as a full run removes them.
    if (!reachable(scope->root, path, cfg)) continue;
    const platform::PathState st = platform::stat_beneath(scope->root, path);
    if (st.error || st.special) continue;
    if (st.entry.is_dir) {
      if (folder_excluded(st.entry, cfg) != Excluded::Nothing) continue;
      WalkScope walk_scope;
      for (const std::string& f : scope->inner) walk_scope.skip_folders.insert(platform::path_key(platform::normalize_path(f)));
      walk_from(scope->root, path, cfg, stop, [&](const WalkEntry& e) {
        if (stop) return false;
        plan_entry(ix, con, cfg, own, plan, e, false);
        return true;
      }, &walk_scope);
      plan.unlisted.insert(plan.unlisted.end(), walk_scope.unlisted.begin(), walk_scope.unlisted.end());
      continue;
    }
    if (file_excluded(st.entry, cfg) != Excluded::Nothing) continue;
    // The system said this very file changed, so it is read whatever its size and time say: a file
    // saved again within a second with the same size would otherwise look unchanged and keep its
    // old text in the index.
    plan_entry(ix, con, cfg, own, plan, {path, st.entry.size, st.entry.mtime, st.entry.attrs}, true);
  }
  // Stopped while looking: nothing of what was not looked at may count as gone.
  if (stop) {
    for (RootPlan& plan : plans) plan.complete = false;
  }

  std::int64_t to_read = 0, legacy_count = 0;
  for (const RootPlan& plan : plans) {
    for (const TodoEntry& e : plan.todo) ++(is_legacy_ext(e.ext) ? legacy_count : to_read);
  }
  ix.update([&](IndexStatus& s) {
    s.todo_total = to_read;
    s.todo_done = 0;
    s.read_started = platform::now_seconds();
    s.legacy_total = legacy_count;
  });
  std::vector<LegacyItem> legacy;
  for (const RootPlan& plan : plans) {
    if (stop) break;
    index_root(ix, con, cfg, plan, legacy);
  }
  if (!legacy.empty() && !stop) index_legacy(ix, con, cfg, legacy);
  con.commit();
}

WatchState watch_state() {
  std::lock_guard lock(state_mu);
  return state;
}

std::string limit_note(std::int64_t watched, std::int64_t auto_update_min) {
  std::string note = "フォルダが多いので、見張れるのは " + std::to_string(watched) +
                     " 個までです。ほかのフォルダの変更は";
  note += auto_update_min > 0 ? "定期の自動更新（" + std::to_string(auto_update_min) + " 分ごと）か［今すぐ更新］で"
                              : "［今すぐ更新］で";
  return note + "索引に入ります";
}

nlohmann::json watch_status_json() {
  const WatchState s = watch_state();
  nlohmann::json j = {{"watching", s.on}, {"watch_folders", s.folders}, {"live_runs", s.runs}};
  if (s.on && s.limited) {
    std::int64_t minutes = 0;
    try {
      minutes = settings::read_ini().auto_update_min;
    } catch (const std::exception&) {
    }
    j["watch_note"] = limit_note(s.folders, minutes);
  }
  return j;
}

namespace {

// The watching loop's state. Lives on the loop's thread only.
class LiveLoop {
 public:
  LiveLoop() = default;
  LiveLoop(const LiveLoop&) = delete;
  LiveLoop& operator=(const LiveLoop&) = delete;
  // Nothing may wake a watcher that is gone.
  ~LiveLoop() { set_waiting_on(nullptr); }
  [[noreturn]] void run();

 private:
  void refresh();
  void build();
  // Watches `folder` and the folders under it that the walk enters, breadth first, so that with a
  // watch limit the upper folders are the ones watched. False once the limit is reached.
  bool watch_tree(const std::string& root, const std::string& folder);
  bool watch(const std::string& folder);
  void handle(const platform::WatchEvent& e, double now);
  // Whether a change of this file can matter to the index at all.
  bool worth(const std::string& path) const;
  // Replaces the batch's changed paths by the registered folders they lie in.
  void plan_whole_instead(double now);

  std::unique_ptr<platform::Watcher> watcher_;
  std::string made_for_;  // the settings the watches were made for
  settings::Settings cfg_;
  std::vector<RootScope> scopes_;
  std::unique_ptr<OwnFiles> own_;
  Coalescer pending_;
  std::size_t max_paths_ = max_changed_paths();
  bool full_ = false;     // the watch limit was reached in this build
  bool rebuild_ = false;  // events were lost: the watches are made again
};

// The part of the settings that decides what is watched.
std::string watch_signature(const settings::Settings& cfg) {
  std::string s = cfg.exclude_dirs + "\n" + (cfg.skip_hidden ? "1" : "0") + "\n";
  for (const std::string& f : cfg.folders) s += f + "\n";
  return s;
}

bool limit_logged = false;

bool LiveLoop::watch(const std::string& folder) {
  if (full_) return false;
  switch (watcher_->add(folder)) {
    case platform::WatchAdd::Added:
    case platform::WatchAdd::Failed:
      return true;
    case platform::WatchAdd::Limit:
      full_ = true;
      if (!limit_logged) {
        limit_logged = true;
        settings::log("[live] 見張れるフォルダの数の上限に達しました（" + std::to_string(watcher_->count()) +
                      " 個を見張っています）。ほかのフォルダの変更は定期の更新で索引に入ります");
      }
      set_state([&](WatchState& s) { s.limited = true; });
      return false;
  }
  return true;
}

bool LiveLoop::watch_tree(const std::string& root, const std::string& folder) {
  std::set<std::string> other_roots;
  for (const RootScope& s : scopes_) other_roots.insert(platform::path_key(platform::normalize_path(s.root)));
  std::deque<std::string> queue{folder};
  while (!queue.empty()) {
    const std::string f = std::move(queue.front());
    queue.pop_front();
    if (!watch(f)) return false;
    const platform::Listing listing = platform::list_dir_beneath(root, f);
    for (const platform::DirEntry& e : listing.entries) {
      if (!e.is_dir || folder_excluded(e, cfg_) != Excluded::Nothing) continue;
      std::string sub = platform::join_path(f, e.name);
      // Another registered folder inside this one is watched as its own.
      if (other_roots.contains(platform::path_key(sub))) continue;
      queue.push_back(std::move(sub));
    }
  }
  return true;
}

void LiveLoop::build() {
  watcher_ = std::make_unique<platform::Watcher>();
  full_ = false;
  rebuild_ = false;
  set_state([](WatchState& s) { s.limited = false; });
  // Every registered folder first, then each one's tree: with a watch limit, each registered
  // folder's own entries are still watched.
  for (const RootScope& s : scopes_) {
    if (is_folder(s.root)) watch(platform::normalize_path(s.root));
  }
  for (const RootScope& s : scopes_) {
    if (is_folder(s.root) && !watch_tree(s.root, platform::normalize_path(s.root))) break;
  }
  const std::int64_t count = static_cast<std::int64_t>(watcher_->count());
  set_state([&](WatchState& s) {
    s.on = true;
    s.folders = count;
  });
  settings::log("[live] フォルダの見張りを始めました（" + std::to_string(count) + " 個のフォルダ）");
}

void LiveLoop::refresh() {
  try {
    cfg_ = settings::read_ini();
  } catch (const std::exception& e) {
    settings::log(std::string("[live] ") + e.what());
    return;
  }
  if (!cfg_.live_update || cfg_.folders.empty()) {
    if (watcher_) settings::log("[live] フォルダの見張りをやめました");
    watcher_.reset();
    made_for_.clear();
    pending_.take();
    set_state([](WatchState& s) {
      s.on = false;
      s.folders = 0;
      s.limited = false;
    });
    return;
  }
  own_ = std::make_unique<OwnFiles>(cfg_);
  const std::string signature = watch_signature(cfg_);
  if (watcher_ && signature == made_for_ && !rebuild_) return;
  scopes_ = root_scopes(cfg_.folders);
  made_for_ = signature;
  try {
    build();
  } catch (const std::exception& e) {
    // No watcher now (the system refused one): the loop tries again at the next settings check.
    settings::log(std::string("[live] フォルダを見張れません: ") + e.what());
    watcher_.reset();
    made_for_.clear();
    set_state([](WatchState& s) { s.on = false; });
  }
}

bool LiveLoop::worth(const std::string& path) const {
  if (own_ && own_->contains(path)) return false;
  return kind_of(ext_of(name_of(path)), cfg_).has_value();
}

void LiveLoop::handle(const platform::WatchEvent& e, double now) {
  using Kind = platform::WatchEvent::Kind;
  if (e.kind == Kind::Lost) {
    // What changed is unknown: every registered folder is planned whole, and the watches are
    // made again, since folders created meanwhile have none.
    for (const RootScope& s : scopes_) pending_.add_whole(s.root, now);
    rebuild_ = true;
    return;
  }
  if (e.is_dir) {
    if (e.kind == Kind::Gone) {
      watcher_->remove_tree(e.path);
    } else if (const RootScope* s = owner(scopes_, e.path)) {
      const platform::PathState st = platform::stat_beneath(s->root, e.path);
      if (!st.error && st.entry.is_dir && folder_excluded(st.entry, cfg_) == Excluded::Nothing) {
        watch_tree(s->root, e.path);
        set_state([&](WatchState& w) { w.folders = static_cast<std::int64_t>(watcher_->count()); });
      }
    }
    pending_.add_path(e.path, now);
    return;
  }
  if (worth(e.path)) pending_.add_path(e.path, now);
  if (pending_.path_count() > max_paths_) plan_whole_instead(now);
}

void LiveLoop::plan_whole_instead(double now) {
  for (const std::string& path : pending_.take_paths()) {
    if (const RootScope* s = owner(scopes_, path)) pending_.add_whole(s->root, now);
  }
}

void LiveLoop::run() {
  double next_settings = 0, retry_at = 0;
  for (;;) {
    double now = platform::now_seconds();
    if (take_folders_changed() || now >= next_settings || rebuild_) {
      set_waiting_on(nullptr);  // refresh may replace the watcher
      refresh();
      next_settings = now + SETTINGS_EVERY_SEC;
    }
    if (!watcher_) {
      std::unique_lock lock(changed_mu);
      changed_cv.wait_for(lock, std::chrono::duration<double>(SETTINGS_EVERY_SEC), [] { return folders_changed; });
      continue;
    }
    set_waiting_on(watcher_.get());
    double timeout = next_settings - now;
    if (const std::optional<double> due = pending_.due_in(now)) timeout = std::min(timeout, std::max(*due, retry_at - now));
    for (const platform::WatchEvent& e : watcher_->wait(std::max(timeout, 0.0))) handle(e, platform::now_seconds());
    now = platform::now_seconds();
    const std::optional<double> due = pending_.due_in(now);
    if (!due || *due > 0 || now < retry_at) continue;
    ChangeSet batch = pending_.take();
    if (INDEXER.start_changes(batch)) {
      set_state([](WatchState& s) { ++s.runs; });
      retry_at = 0;
    } else {
      // A full run (or another process) holds the index: the batch waits and is offered again.
      pending_.put_back(std::move(batch), now);
      retry_at = now + RETRY_SEC;
    }
  }
}

}  // namespace

void note_folders_changed() {
  {
    std::lock_guard guard(changed_mu);
    folders_changed = true;
    if (waiting_on) waiting_on->wake();
  }
  changed_cv.notify_all();
}

void live_update_loop() {
  try {
    LiveLoop loop;
    loop.run();
  } catch (const std::exception& e) {
    settings::log(std::string("[live] フォルダの見張りが止まりました: ") + e.what());
    set_state([](WatchState& s) { s.on = false; });
  }
}

}  // namespace quarvel::index

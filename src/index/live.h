// Live updates: the registered folders are watched while the program runs, and what changed is
// brought into the index by small runs over just the changed paths, with the planning rules,
// statuses and saving of a full run. The watching loop runs on one background thread of its own;
// watch_state() and watch_status_json() are safe from any thread; Coalescer belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "index/database.h"
#include "index/indexer.h"
#include "settings/settings.h"

namespace quarvel::index {

// The reason of a small run over watched changes.
inline constexpr std::string_view REASON_LIVE = "変更の反映";

// How long a burst of changes is gathered: until nothing new came for QUIET_SEC, at most
// LONGEST_SEC after its first change, so that a file written in many small writes is read once.
inline constexpr double QUIET_SEC = 0.3;
inline constexpr double LONGEST_SEC = 2.0;
// More changed paths than this in one batch are planned as the whole folders they lie in: by then a
// walk costs about as much, and a flood of changes (a program creating files without pause during a
// long full run) must not grow the batch without end. QUARVEL_TEST_MAX_CHANGED_PATHS, meant for
// tests, lowers it.
inline constexpr std::size_t MAX_CHANGED_PATHS = 20000;

// What watched changes ask of the index.
struct ChangeSet {
  std::set<std::string> paths;  // entries that changed, files or folders (path texts)
  std::set<std::string> whole;  // registered folders whose changes were lost: planned whole
  bool empty() const { return paths.empty() && whole.empty(); }
  std::size_t size() const { return paths.size() + whole.size(); }
};

// Gathers the changes of a burst into one batch.
class Coalescer {
 public:
  explicit Coalescer(double quiet_sec = QUIET_SEC, double longest_sec = LONGEST_SEC)
      : quiet_(quiet_sec), longest_(longest_sec) {}
  void add_path(const std::string& path, double now);
  void add_whole(const std::string& root, double now);
  // Seconds until the batch is due (0 when it is), nothing while there is no change.
  std::optional<double> due_in(double now) const;
  // The batch, leaving the coalescer empty.
  ChangeSet take();
  // Puts a batch back that could not be started (a full run was going), as due at once.
  void put_back(ChangeSet changes, double now);
  std::size_t path_count() const { return pending_.paths.size(); }
  // Takes the changed paths out, leaving the whole folders and the batch's times.
  std::set<std::string> take_paths();

 private:
  void touch(double now);

  double quiet_, longest_;
  ChangeSet pending_;
  double first_ = 0, last_ = 0;
};

// Brings `changes` into the index with the run's connection: each changed path is looked at again
// (a folder is walked, a file compared with its row, a path that is gone or now excluded loses its
// rows), then read, saved and removed as a full run does. Runs on the index worker thread.
void apply_changes(Indexer& ix, Con& con, const settings::Settings& cfg, const ChangeSet& changes);

// The state of watching, for the status the page shows.
struct WatchState {
  bool on = false;             // the folders are being watched
  std::int64_t folders = 0;    // folders watched
  bool limited = false;        // not every folder could be watched: the watch limit was reached
  std::int64_t runs = 0;       // small runs started since the program started
};
WatchState watch_state();

// The fields index_status adds: `watching`, `watch_folders`, `live_runs` (small runs since the
// start) and, when not every folder is watched, `watch_note` (a quiet note for the page).
nlohmann::json watch_status_json();

// The note shown while the watch limit keeps some folders unwatched.
std::string limit_note(std::int64_t watched, std::int64_t auto_update_min);

// Thread body of watching: runs until the process ends, re-reading the settings every 15 seconds
// (the `live_update` key turns it off, a changed folder list rebuilds the watches). The caller
// detaches the thread, which must not keep the process alive.
void live_update_loop();

// Tells the watching loop that the registered folders changed, so that it reads the settings again
// at once rather than at its next regular reading: a folder added in the window is watched from
// then on. Safe from any thread.
void note_folders_changed();

}  // namespace quarvel::index

// The index update run: one background run at a time that forgets unregistered folders, switches
// the index mode when asked, plans and reads every registered folder and records the end. All
// public members are safe from any thread; the status record is guarded by one lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/lock.h"

namespace quarvel::index {

// Seconds per legacy Office file the estimate assumes before the legacy pass has measured itself.
inline constexpr double LEGACY_SEC_GUESS = 4.0;

inline constexpr std::string_view PHASE_PREPARE = "準備";
inline constexpr std::string_view PHASE_SWITCH = "索引の方式を切り替えています";
inline constexpr std::string_view PHASE_COUNT = "数えています";
inline constexpr std::string_view PHASE_READ = "読んでいます";
inline constexpr std::string_view PHASE_LEGACY = "古い Office を読んでいます";
inline constexpr std::string_view PHASE_OCR = "画像の文字を読んでいます";
inline constexpr std::string_view PHASE_FORGET = "外したフォルダの索引を消しています";
inline constexpr std::string_view PHASE_RENEW = "索引を新しい形に作り直しています";
inline constexpr std::string_view PHASE_RECLAIM = "索引ファイルの空きを返しています";

inline constexpr std::string_view REASON_MANUAL = "手動";
inline constexpr std::string_view REASON_REBUILD = "作り直し";
inline constexpr std::string_view REASON_AUTO = "自動";
inline constexpr std::string_view REASON_ADD_FOLDER = "フォルダの追加";
inline constexpr std::string_view REASON_REMOVE_FOLDER = "フォルダを外した";

// The progress record of the current or last run.
struct IndexStatus {
  bool ever_started = false;  // false: the record holds only `running` = false
  bool running = false;
  std::string phase;
  std::string reason;
  bool force = false;
  double started = 0;
  std::string root;
  std::string current;
  std::int64_t scanned = 0;
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::int64_t removed = 0;
  std::int64_t errors = 0;
  std::int64_t names = 0;  // files saved by their names only (kind other): not counted in errors
  std::int64_t todo_total = 0;
  std::int64_t todo_done = 0;
  std::optional<double> read_started;
  std::int64_t legacy_total = 0;
  std::int64_t legacy_done = 0;
  std::optional<double> legacy_started;
  std::string message;
  std::optional<std::string> finished_at;
  // Runs ended in this process so far: tells a page that a run began and ended between two of its
  // looks, even within the second finished_at is written to.
  std::int64_t runs_ended = 0;
  // Added by Indexer::status() while running.
  std::optional<double> elapsed;
  std::optional<std::int64_t> eta;
  std::optional<std::string> eta_at;
};

// The record as the page receives it: only the fields that are set.
nlohmann::json to_json(const IndexStatus& s);

// Estimated whole seconds left for the record `s` at time `now`, or nothing.
std::optional<std::int64_t> eta(const IndexStatus& s, double now);

struct ChangeSet;

class Indexer {
 public:
  Indexer() = default;
  // Asks a running run to stop and waits for its worker, so the worker never outlives the object.
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Starts a run on a new worker thread and returns true, or returns false when one is running,
  // here or in another process over the same index (busy_elsewhere() then tells). A small run over
  // watched changes is waited for (up to 10 seconds) instead. The run holds the index's writer lock
  // from here until it ends.
  bool start(bool force = false, std::string_view reason = REASON_MANUAL);
  // Starts a small run over watched changes (reason "変更の反映") on a new worker thread and returns
  // true, or returns false when a run is going here or in another process. Such a run does not
  // count as the last run for the periodic update: its interval is kept.
  bool start_changes(const ChangeSet& changes);
  // Waits up to `timeout_sec` while a small run over watched changes is going, so that the user's
  // own start or change is not refused for it.
  void wait_for_live_run(double timeout_sec) const;
  // Asks the current run to stop; returns at once.
  void cancel() { stop_ = true; }
  bool running() const;
  // Whether another process (another window, the loopback server or a command) is updating the
  // index while this object runs nothing.
  bool busy_elsewhere() const;
  // A copy of the status record, with elapsed, eta and eta_at while running.
  IndexStatus status() const;
  // When the last run ended (seconds since 1970), 0 before the first.
  double last_finished() const;
  // Waits until no run is in progress or `timeout_sec` has passed; true when idle.
  bool wait_idle(double timeout_sec) const;

  // For the run's own steps (scan.cc): the stop request and changes to the record under the lock.
  const std::atomic<bool>& stop_requested() const { return stop_; }
  void update(const std::function<void(IndexStatus&)>& change);

 private:
  // Takes the writer lock and opens a new status record, or returns false when a run goes on here
  // or another process holds the index.
  bool claim(std::string_view reason, bool force, bool live);
  void run();
  void run_changes(const ChangeSet& changes);
  void finish(const std::string& message);

  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  IndexStatus status_;        // Guarded by mu_.
  std::optional<platform::FileLock> writer_;  // Guarded by mu_; held while a run goes on.
  double last_finished_ = 0;  // Guarded by mu_.
  std::int64_t runs_ended_ = 0;  // Guarded by mu_.
  bool live_ = false;         // Guarded by mu_: the current or last run was over watched changes.
};

// The program's one indexer.
extern Indexer INDEXER;

// A count of the changes to what the index status shows (a run's start, progress and end, the
// watching state), so that a page can wait to be told of the next one instead of asking again and
// again. Safe from any thread; never destroyed, so a waiter may still be asleep at exit.
std::uint64_t status_changes();
void note_status_change();
// Waits until the count differs from `known` or `timeout_sec` has passed; returns the count.
std::uint64_t wait_status_change(std::uint64_t known, double timeout_sec);

}  // namespace quarvel::index

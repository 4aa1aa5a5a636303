// The character budget shared by all readers, the per-thread cut mark that tells the indexer a
// file was read only in part, and the note stored for such files. The cut mark is thread-local;
// a Budget belongs to the one reader that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quarvel::extract {

// Thrown by Budget::add when the budget is used up. Readers catch it and return what they have;
// it never leaves a reader. Deliberately not a Failure: running out of budget is no error.
struct Enough {};

class Budget {
 public:
  // `limit` characters; 0 means no limit.
  explicit Budget(std::int64_t limit = 0) : limit_(limit) {}

  // Counts one piece of text and the line end that will join it to the next. Sets the cut mark
  // and throws Enough once the count reaches the limit.
  void add(std::string_view text);

  std::int64_t limit() const { return limit_; }
  std::int64_t n() const { return n_; }

 private:
  std::int64_t limit_;
  std::int64_t n_ = 0;
};

// Thrown by check_stop when the calling thread's run was asked to stop in the middle of a file.
// The file is then left as it was in the index; like Enough, it is no error.
struct Stopped {};

// Watches a run's stop request on the calling thread while it lives, so that readers can give up
// one long file at once instead of finishing it. Not nestable; the flag must outlive the scope.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
};

// Throws Stopped when the stop request watched on this thread is set; does nothing otherwise.
void check_stop();

// The cut mark of the calling thread.
void mark_cut();
void clear_cut();
bool cut_hit();

// "長いので先頭 約200,000 文字だけ索引にしました（ファイルは 3.2 MB。ini の max_chars）"
std::string partial_note(const settings::Settings& cfg, std::int64_t size);

}  // namespace quarvel::extract

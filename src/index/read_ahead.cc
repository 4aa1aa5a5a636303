/*
 * Passes read results from a worker thread to the caller through a bounded queue. run() fills
 * ready_ and next() empties it, both under mutex_, which is free during the read itself. Once
 * done_ is set, next() still hands out what is queued before it reports a failure or the end.
 */
#include "index/read_ahead.h"

#include <utility>

namespace quarvel::index {

ReadAhead::ReadAhead(std::size_t count, Reader read, const std::atomic<bool>& stop, std::size_t max_items,
                     std::size_t max_bytes)
    : count_(count),
      read_(std::move(read)),
      stop_(stop),
      max_items_(max_items == 0 ? 1 : max_items),
      max_bytes_(max_bytes),
      thread_([this] { run(); }) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so run() cannot miss the wake-up between testing quit_ and going to
    // sleep.
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// One waiting result is always allowed, however large: a file bigger than the budget must still
// get through.
bool ReadAhead::room() const {
  // Tested before the read, so the budget can be overshot: with 60 of 64 MiB waiting, a 30 MiB
  // result still goes in, making 90.
  return ready_.empty() || (ready_.size() < max_items_ && ready_bytes_ < max_bytes_);
}

void ReadAhead::run() {
  try {
    for (std::size_t i = 0; i < count_; ++i) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || room(); });
        if (quit_) break;
      }
      if (stop_) break;
      ReadFile file = read_(i);
      const bool last = file.stopped;
      {
        std::lock_guard lock(mutex_);
        ready_bytes_ += file.body.size();
        ready_.push_back(std::move(file));
      }
      changed_.notify_all();
      if (last) break;
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

std::optional<ReadFile> ReadAhead::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || done_; });
  if (ready_.empty()) {
    // Clearing failure_ makes it throw once; later calls return nothing.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::nullopt;
  }
  ReadFile file = std::move(ready_.front());
  ready_.pop_front();
  ready_bytes_ -= file.body.size();
  lock.unlock();
  changed_.notify_all();
  return file;
}

}  // namespace quarvel::index

// Reading the files of an index run on a thread of its own while the run saves what was read, so
// that reading (decoding, PDF and Office parsing) and the full-text index's own work overlap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quarvel::index {

// What reading one planned file gave.
struct ReadFile {
  std::string status, note, body;
  bool stopped = false;  // a stop request cut the read short: the file stays as the index had it
};

// Calls `read(i)` for i = 0, 1, … count-1 in order on its own thread, at most `max_items` results
// and about `max_bytes` of text ahead of the caller. A stop request is honoured before each read;
// a result with `stopped` set is the last one.
class ReadAhead {
 public:
  using Reader = std::function<ReadFile(std::size_t)>;

  ReadAhead(std::size_t count, Reader read, const std::atomic<bool>& stop, std::size_t max_items = 8,
            std::size_t max_bytes = std::size_t{64} << 20);
  // Lets the current read end, then waits for the thread; what was read and not taken is dropped.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next result in order; nothing once every file was taken or reading ended early. What the
  // reader threw is thrown here.
  std::optional<ReadFile> next();

 private:
  void run();
  bool room() const;

  const std::size_t count_;
  const Reader read_;
  const std::atomic<bool>& stop_;
  const std::size_t max_items_, max_bytes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReadFile> ready_;
  std::size_t ready_bytes_ = 0;
  bool done_ = false;  // the thread reads no more
  bool quit_ = false;  // the caller takes no more
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace quarvel::index

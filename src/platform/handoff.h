// Handing one answer from one thread to another: a value or a failure, given once, waited for
// with or without a time limit. Shared through a shared_ptr, so a giver that outlives the wait
// still has somewhere to write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace quarvel::platform {

template <typename T>
class Handoff {
 public:
  void give(T value) { finish(std::move(value), nullptr); }
  void fail(std::exception_ptr error) { finish(std::nullopt, error); }

  // Waits for the answer (at most `limit` when given): the value, a rethrown failure, or nothing
  // when the time ran out.
  std::optional<T> take(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mu_);
    auto given = [this] { return done_; };
    if (!limit) {
      cv_.wait(lock, given);
    } else if (!cv_.wait_for(lock, *limit, given)) {
      return std::nullopt;
    }
    if (error_) std::rethrow_exception(error_);
    return std::move(value_);
  }

 private:
  void finish(std::optional<T> value, std::exception_ptr error) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    error_ = error;
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace quarvel::platform

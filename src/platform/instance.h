// One running instance per lock name and user. The first start listens on a per-user lock of that
// name; a later start asks it to raise its window and learns whether it did.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quarvel::platform {

class InstanceLock {
 public:
  enum class Outcome {
    First,     // no other instance: this one holds the lock now
    Raised,    // another instance brought its window to the front; this one should end
    NoWindow,  // another instance runs but has no window to raise; this one starts normally
  };

  // `name` identifies the program. `raise` runs in the first instance, on a thread of its own,
  // when a later start asks; it answers whether a window came to the front.
  InstanceLock(const std::string& name, std::function<bool()> raise);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Outcome outcome() const { return outcome_; }

  struct Listener;

 private:
  Outcome outcome_ = Outcome::First;
  std::shared_ptr<Listener> listener_;
};

}  // namespace quarvel::platform

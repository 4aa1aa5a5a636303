// One instance per program folder on Windows: a later start finds the first through the named
// mutex and asks it, over the pipe only this user may open, whether its window came forward.
#include "platform/instance.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quarvel::platform {
namespace {

TEST(Instance, ALaterStartAsksTheFirstAndLearnsItsAnswer) {
  std::atomic<int> asked{0};
  std::atomic<bool> has_window{true};
  {
    InstanceLock first("kelmora-test", [&] {
      ++asked;
      return has_window.load();
    });
    EXPECT_EQ(first.outcome(), InstanceLock::Outcome::First);

    EXPECT_EQ(InstanceLock("kelmora-test", nullptr).outcome(), InstanceLock::Outcome::Raised);
    EXPECT_EQ(asked, 1);
    has_window = false;
    EXPECT_EQ(InstanceLock("kelmora-test", nullptr).outcome(), InstanceLock::Outcome::NoWindow)
        << "no window: the later start goes on";
    EXPECT_EQ(asked, 2);
  }
  // The first let go: the next start is the first again, and another name is another program.
  InstanceLock again("kelmora-test", [] { return true; });
  EXPECT_EQ(again.outcome(), InstanceLock::Outcome::First);
  EXPECT_EQ(InstanceLock("kelmora-other", nullptr).outcome(), InstanceLock::Outcome::First);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace quarvel::platform

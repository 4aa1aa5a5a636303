/*
 * Exercises the single-instance lock across several locks made in one process. A lock that finds
 * no listener on its name's socket becomes First and keeps answering; a later one connects, and
 * the first's callback decides between Raised and NoWindow. Socket paths blocked by a dead socket
 * or by a plain file both still end in First.
 */
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

class Instance : public testutil::TempHome {
 protected:
  // The base runs first because home() is read next; pointing the runtime folder there keeps the
  // sockets inside the test's own folder.
  void SetUp() override {
    TempHome::SetUp();
    platform::set_env_value("XDG_RUNTIME_DIR", home().string());
  }
};

TEST_F(Instance, ALaterStartAsksTheFirstToRaiseItsWindow) {
  std::atomic<int> asked{0};
  std::atomic<bool> has_window{true};
  // The counter and flag are atomic, so the callback may run on a thread other than the test's.
  InstanceLock first("kelmora-test", [&] {
    ++asked;
    return has_window.load();
  });
  EXPECT_EQ(first.outcome(), InstanceLock::Outcome::First);
  EXPECT_TRUE(std::filesystem::exists(home() / "kelmora-test.sock"));

  InstanceLock second("kelmora-test", nullptr);
  EXPECT_EQ(second.outcome(), InstanceLock::Outcome::Raised);
  EXPECT_EQ(asked, 1);

  // The first lock is still alive and is asked again, so the count reaches 2 though nothing is
  // raised.
  has_window = false;
  InstanceLock third("kelmora-test", nullptr);
  EXPECT_EQ(third.outcome(), InstanceLock::Outcome::NoWindow) << "no window: the later start goes on";
  EXPECT_EQ(asked, 2);
}

TEST_F(Instance, ALeftOverLockIsReplaced) {
  // A socket file that no one listens on, as an instance that was killed leaves behind.
  const std::string path = (home() / "kelmora-test.sock").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing does not unlink the path, so the file stays while connections to it are refused.
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  InstanceLock lock("kelmora-test", [] { return true; });
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::First);
  EXPECT_EQ(InstanceLock("kelmora-test", nullptr).outcome(), InstanceLock::Outcome::Raised);
}

TEST_F(Instance, AFileThatIsNotASocketIsLeftAlone) {
  write("kelmora-test.sock", "not mine to remove");
  InstanceLock lock("kelmora-test", [] { return true; });
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::First) << "starts without the lock";
  EXPECT_EQ(read("kelmora-test.sock"), "not mine to remove");
}

}  // namespace
}  // namespace quarvel::platform

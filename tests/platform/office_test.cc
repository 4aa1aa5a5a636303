#include "platform/office.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp_home.h"

extern char** environ;

namespace quarvel::platform {
namespace {

using OfficeHelper = testutil::TempHome;

// A socket somebody else listens on under the name the office would use: the reading helper must
// notice that no office of its own holds it, say so, and tell it nothing.
TEST_F(OfficeHelper, TalksToNoSocketItsOfficeDidNotMake) {
  const OfficeProgram program = default_office_program();
  if (!office_available(program)) GTEST_SKIP() << "LibreOffice with python3-uno is not installed";
  const std::string planted = (home() / "OSL_PIPE_planted").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(planted.size(), sizeof addr.sun_path);
  planted.copy(addr.sun_path, planted.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> argv = program.helper;
  argv.insert(argv.end(), {"word", "pipe,name=planted;urp;", planted});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Its own process group, as the office layer starts it; the listener is in the test's group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);

  std::string said;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string why = "LibreOffice との通り道に別のプログラムが居ます（" + planted + "）";
  EXPECT_EQ(said, "fail " + std::to_string(why.size()) + "\n" + why);

  // Whoever listened was asked nothing: at most a connection that closed without a byte.
  std::string heard;
  pollfd p{listener, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) break;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) heard.append(buf, static_cast<std::size_t>(n));
    ::close(c);
  }
  EXPECT_EQ(heard, "");
  ::close(listener);
}

}  // namespace
}  // namespace quarvel::platform

// The peers as child processes of the test (Linux).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer.h"

extern char** environ;

namespace quarvel::feedback::testing {
namespace {

std::string peers_script() { return std::string(KELMORA_SOURCE_DIR) + "/tests/feedback/peers.py"; }

}  // namespace

std::string peer_host() { return "127.0.0.1"; }

std::string untrusted_certificate_untestable() { return {}; }

// Input goes in from a second thread while this one reads the output. Writing it all first could
// stall for good: a peer blocked on a full output pipe stops reading its input, and both sides
// then wait. The result is empty when the pipes or the process cannot be made.
std::string run_peers(const std::vector<std::string>& args, const std::string& input) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The child must not keep the write end of its own input, or it would never see end of file
  // there.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  std::vector<std::string> argv{"/usr/bin/python3", peers_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // As long as this process also holds a write end, the read loop below gets no end of file.
  close(out[1]);
  close(in[0]);
  if (rc != 0) return {};
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}


Peer::Peer(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the proxy's tinyproxy child goes with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group's number, so the destructor can use id_ for both.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv{"/usr/bin/python3", peers_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargs[0], &fa, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return;
  }
  // Set before the wait for READY, so that the destructor also ends a peer that never reported a
  // port.
  id_ = pid;
  // Generous: the machine may be busy; the peer says READY as soon as it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char c[256];
    const ssize_t n = read(out[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // From "READY 40123\n" this leaves "40123\n", and stoi stops at the newline, giving 40123.
  // Without such a line port_ stays 0.
  if (line.starts_with("READY ")) port_ = std::stoi(line.substr(6));
}

Peer::~Peer() {
  if (id_ > 0) {
    // The negative pid signals the whole group; waitpid then collects the peer itself, so that it
    // does not stay behind as a zombie.
    kill(-static_cast<pid_t>(id_), SIGTERM);
    int status = 0;
    waitpid(static_cast<pid_t>(id_), &status, 0);
  }
}

}  // namespace quarvel::feedback::testing

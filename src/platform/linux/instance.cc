// The instance lock on Linux: a UNIX socket in the user's runtime folder. Whoever listens on it is
// the running instance; a socket that no one answers on is left over from an instance that ended
// and is replaced.
#include "platform/instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/paths.h"

namespace quarvel::platform {
namespace {

std::string socket_path(const std::string& name) {
  if (auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*runtime, ec)) return *runtime + "/" + name + ".sock";
  }
  return "/tmp/" + name + "-" + std::to_string(getuid()) + ".sock";
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Only a process of this same user may ask us, or answer us.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 32 && recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return line;
}

void send_text(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

struct InstanceLock::Listener {
  int fd = -1;
  std::string path;
  std::atomic<bool> stopping{false};
};

InstanceLock::InstanceLock(const std::string& name, std::function<bool()> raise) {
  const std::string path = socket_path(name);
  sockaddr_un addr;
  if (!fill_address(path, addr)) return;  // a path too long for a socket: no lock, start normally

  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return;
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    set_timeouts(client, 5);
    send_text(client, "raise\n");
    const std::string answer = read_line(client);
    const bool trusted = same_user(client);
    close(client);
    outcome_ = trusted && answer == "raised" ? Outcome::Raised : Outcome::NoWindow;
    return;
  }
  const int err = errno;
  close(client);
  if (err != ECONNREFUSED && err != ENOENT) return;

  // Left over from an instance that ended: replace it, but only a socket of our own.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) return;
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const mode_t old_mask = umask(077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old_mask);
  if (!bound || listen(fd, 4) != 0) {
    close(fd);
    return;
  }
  listener_ = std::make_shared<Listener>();
  listener_->fd = fd;
  listener_->path = path;
  // The thread must not keep the process alive: it is detached and ends with it.
  std::thread([l = listener_, raise = std::move(raise)] {
    while (!l->stopping) {
      const int peer = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR) continue;
        break;
      }
      set_timeouts(peer, 2);
      if (same_user(peer) && read_line(peer) == "raise") send_text(peer, raise && raise() ? "raised\n" : "nowindow\n");
      close(peer);
    }
    close(l->fd);
  }).detach();
}

InstanceLock::~InstanceLock() {
  if (!listener_) return;
  listener_->stopping = true;
  shutdown(listener_->fd, SHUT_RDWR);
  unlink(listener_->path.c_str());
}

}  // namespace quarvel::platform

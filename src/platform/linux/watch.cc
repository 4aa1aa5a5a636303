/*
 * Watches folders through inotify and turns the kernel's records into events with full paths. Each
 * folder gets its own watch from add, as inotify does not descend into subfolders. wait sleeps on
 * both the inotify descriptor and an eventfd, and wake writes to the latter to end that sleep
 * early. by_wd and by_path hold the same pairs in both directions and must change together; they
 * have no lock, so add, remove_tree and wait must not overlap.
 */
#include "platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "common/failure.h"
#include "platform/dir.h"
#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// What a folder's watch reports: new, written, moved and removed entries. Reads are not reported,
// so the program's own reading of a file never wakes it.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO |
                                     IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// True only for paths strictly inside folder, which must not be empty. The separator test keeps
// "/a/bc" from counting as inside "/a/b", while a folder ending in "/", such as the root, needs no
// further one.
bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

struct Watcher::State {
  int fd = -1;
  int wake_fd = -1;
  std::optional<std::size_t> cap;
  std::unordered_map<int, std::string> by_wd;
  std::unordered_map<std::string, int> by_path;

  // An unknown wd is ignored: after remove_tree has forgotten a watch, the kernel still queues
  // IN_IGNORED for it.
  void forget(int wd) {
    auto it = by_wd.find(wd);
    if (it == by_wd.end()) return;
    by_path.erase(it->second);
    by_wd.erase(it);
  }
};

Watcher::Watcher() : state_(std::make_unique<State>()) {
  state_->cap = test_watch_cap();
  state_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->fd < 0) throw file_error("フォルダの見張りを始められません", errno);
  state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wake_fd < 0) {
    // Saved before close, which may change errno. The destructor does not run when a constructor
    // throws, so the first descriptor is closed by hand.
    const int err = errno;
    ::close(state_->fd);
    throw file_error("フォルダの見張りを始められません", err);
  }
}

Watcher::~Watcher() {
  ::close(state_->fd);
  ::close(state_->wake_fd);
}

std::size_t Watcher::count() const { return state_->by_path.size(); }

WatchAdd Watcher::add(const std::string& folder) {
  State& st = *state_;
  // Tested before the cap, so adding a watched folder again succeeds even when the limit is
  // reached.
  if (st.by_path.contains(folder)) return WatchAdd::Added;
  if (st.cap && st.by_path.size() >= *st.cap) return WatchAdd::Limit;
  const int wd = ::inotify_add_watch(st.fd, os_path(folder).c_str(), WATCH_MASK);
  // ENOSPC is how inotify reports that the user's watch limit is used up.
  if (wd < 0) return errno == ENOSPC ? WatchAdd::Limit : WatchAdd::Failed;
  // The same folder reached under another name keeps one watch; the newer name wins.
  if (auto old = st.by_wd.find(wd); old != st.by_wd.end()) st.by_path.erase(old->second);
  st.by_wd[wd] = folder;
  st.by_path[folder] = wd;
  return WatchAdd::Added;
}

void Watcher::remove_tree(const std::string& folder) {
  State& st = *state_;
  // Collected first, because forget erases from by_path, which would invalidate the running loop.
  std::vector<int> gone;
  for (const auto& [path, wd] : st.by_path) {
    if (path == folder || under(path, folder)) gone.push_back(wd);
  }
  for (int wd : gone) {
    ::inotify_rm_watch(st.fd, wd);
    st.forget(wd);
  }
}

std::vector<WatchEvent> Watcher::wait(double timeout_sec) {
  State& st = *state_;
  std::vector<WatchEvent> events;
  pollfd fds[2] = {{st.fd, POLLIN, 0}, {st.wake_fd, POLLIN, 0}};
  // Rounded up so that 0.0004 s waits 1 ms instead of returning at once; the bound of 2e9 keeps
  // the value within int.
  const int ms = timeout_sec <= 0 ? 0 : static_cast<int>(std::min(std::ceil(timeout_sec * 1000), 2e9));
  if (::poll(fds, 2, ms) <= 0) return events;
  if (fds[1].revents & POLLIN) {
    // Reading resets the counter, so several wakes count as one. Left unread, it would make each
    // later poll return immediately.
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t got = ::read(st.wake_fd, &n, sizeof n);
  }
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t len = ::read(st.fd, buf, sizeof buf);
    if (len <= 0) break;  // EAGAIN: everything queued has been read
    for (ssize_t at = 0; at < len;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Records vary in length, as e->len counts the name with its padding. Stepping on here keeps
      // the continue branches below from reading the same record again.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        // The kernel's queue was full and events were dropped, so no path can be named.
        events.push_back({WatchEvent::Kind::Lost, {}, false});
        continue;
      }
      if (e->mask & IN_IGNORED) {
        st.forget(e->wd);  // the folder is gone or unmounted; the kernel dropped its watch
        continue;
      }
      auto folder = st.by_wd.find(e->wd);
      // Skips late records of removed watches, and those without a name, which concern the watched
      // folder itself.
      if (folder == st.by_wd.end() || e->len == 0) continue;
      const std::string path = join_path(folder->second, path_text(e->name));
      const bool is_dir = e->mask & IN_ISDIR;
      // A rename between two watched folders arrives as Gone for the old path and Changed for the
      // new one.
      const bool gone = e->mask & (IN_DELETE | IN_MOVED_FROM);
      events.push_back({gone ? WatchEvent::Kind::Gone : WatchEvent::Kind::Changed, path, is_dir});
    }
  }
  return events;
}

void Watcher::wake() {
  // The eventfd keeps the count, so a wake sent before wait begins still ends that wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = ::write(state_->wake_fd, &one, sizeof one);
}

}  // namespace quarvel::platform

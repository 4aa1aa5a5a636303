#include "platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>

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

std::optional<std::size_t> test_cap() {
  const std::optional<std::string> v = env_value("QUARVEL_TEST_MAX_WATCHES");
  if (!v || v->empty()) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

Watcher::Watcher() : cap_(test_cap()) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw file_error("フォルダの見張りを始められません", errno);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(fd_);
    throw file_error("フォルダの見張りを始められません", err);
  }
}

Watcher::~Watcher() {
  ::close(fd_);
  ::close(wake_fd_);
}

WatchAdd Watcher::add(const std::string& folder) {
  if (by_path_.contains(folder)) return WatchAdd::Added;
  if (cap_ && by_path_.size() >= *cap_) return WatchAdd::Limit;
  const int wd = ::inotify_add_watch(fd_, os_path(folder).c_str(), WATCH_MASK);
  if (wd < 0) return errno == ENOSPC ? WatchAdd::Limit : WatchAdd::Failed;
  // The same folder reached under another name keeps one watch; the newer name wins.
  if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_path_.erase(old->second);
  by_wd_[wd] = folder;
  by_path_[folder] = wd;
  return WatchAdd::Added;
}

void Watcher::forget(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  by_path_.erase(it->second);
  by_wd_.erase(it);
}

void Watcher::remove_tree(const std::string& folder) {
  std::vector<int> gone;
  for (const auto& [path, wd] : by_path_) {
    if (path == folder || under(path, folder)) gone.push_back(wd);
  }
  for (int wd : gone) {
    ::inotify_rm_watch(fd_, wd);
    forget(wd);
  }
}

std::vector<WatchEvent> Watcher::wait(double timeout_sec) {
  std::vector<WatchEvent> events;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ms = timeout_sec <= 0 ? 0 : static_cast<int>(std::min(std::ceil(timeout_sec * 1000), 2e9));
  if (::poll(fds, 2, ms) <= 0) return events;
  if (fds[1].revents & POLLIN) {
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &n, sizeof n);
  }
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len <= 0) break;  // EAGAIN: everything queued has been read
    for (ssize_t at = 0; at < len;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        events.push_back({WatchEvent::Kind::Lost, {}, false});
        continue;
      }
      if (e->mask & IN_IGNORED) {
        forget(e->wd);  // the folder is gone or unmounted; the kernel dropped its watch
        continue;
      }
      auto folder = by_wd_.find(e->wd);
      if (folder == by_wd_.end() || e->len == 0) continue;
      const std::string path = join_path(folder->second, path_text(e->name));
      const bool is_dir = e->mask & IN_ISDIR;
      const bool gone = e->mask & (IN_DELETE | IN_MOVED_FROM);
      events.push_back({gone ? WatchEvent::Kind::Gone : WatchEvent::Kind::Changed, path, is_dir});
    }
  }
  return events;
}

void Watcher::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace quarvel::platform

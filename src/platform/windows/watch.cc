// Watching folders on Windows: one ReadDirectoryChangesW request per folder, all completing on one
// I/O completion port that wait() sleeps on. A request that is cancelled still completes later and
// writes into its buffer, so a removed folder's watch is kept until the watcher ends.
#include "platform/watch.h"

#include <charconv>
#include <cmath>
#include <list>
#include <map>
#include <optional>

#include "common/failure.h"
#include "platform/dir.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

// New, written, renamed and removed entries, and attribute changes. Reads are not reported, so the
// program's own reading never wakes it.
constexpr DWORD WATCH_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// 64 KB is also the largest buffer the call accepts for a folder on a network share.
constexpr DWORD BUFFER_BYTES = 64 * 1024;
// Folder keys start at 1 and only grow, so no watch can ever carry this key.
constexpr ULONG_PTR WAKE_KEY = 0;

// Whether `path` lies strictly below `folder`. The character after the prefix must be a separator,
// so "C:\ab" is not under "C:\a" while "C:\a\b" is. A folder that ends in a backslash, such as
// "C:\", already brings its own.
bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path_key(path.substr(0, folder.size())) == path_key(folder) &&
         (folder.back() == '\\' || path[folder.size()] == '\\' || path[folder.size()] == '/');
}

// One watched folder with the memory its request writes into. While a request is pending the
// system holds the addresses of `overlapped` and `buffer`, so a Watch lives behind a unique_ptr
// and only the pointer moves between containers.
struct Watch {
  std::string folder;
  Handle dir;
  OVERLAPPED overlapped{};
  // DWORD elements give the alignment that ReadDirectoryChangesW demands of its buffer.
  std::vector<DWORD> buffer = std::vector<DWORD>(BUFFER_BYTES / sizeof(DWORD));
  bool pending = false;

  // Starts the next request, which overwrites the buffer, so earlier entries must have been read
  // out by then. Subfolders are not covered (the FALSE argument); each needs a watch of its own.
  bool request() {
    overlapped = OVERLAPPED{};
    pending = ReadDirectoryChangesW(dir.get(), buffer.data(), BUFFER_BYTES, FALSE, WATCH_FILTER, nullptr,
                                    &overlapped, nullptr);
    return pending;
  }
};

}  // namespace

// by_key and by_path describe the same live watches and change together: add() fills both, drop()
// empties both. A watch in `cancelled` is in neither map.
struct Watcher::State {
  Handle port;
  std::optional<std::size_t> cap;
  ULONG_PTR next_key = 1;
  std::map<ULONG_PTR, std::unique_ptr<Watch>> by_key;
  std::map<std::string, ULONG_PTR> by_path;  // path key of the folder -> its watch
  std::list<std::unique_ptr<Watch>> cancelled;

  // Ends a watch without freeing it. The path entry goes first, while the folder name can still be
  // reached through the iterator; then the request is cancelled and the Watch is parked in
  // `cancelled`, where its late completion can still land.
  void drop(ULONG_PTR key) {
    auto it = by_key.find(key);
    if (it == by_key.end()) return;
    by_path.erase(path_key(it->second->folder));
    if (it->second->pending) CancelIoEx(it->second->dir.get(), &it->second->overlapped);
    cancelled.push_back(std::move(it->second));
    by_key.erase(it);
  }
};

Watcher::Watcher() : state_(std::make_unique<State>()) {
  state_->cap = test_watch_cap();
  state_->port = Handle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!state_->port.ok()) throw file_error("フォルダの見張りを始められません", errno_of(GetLastError()));
}

Watcher::~Watcher() {
  State& st = *state_;
  std::vector<ULONG_PTR> keys;
  for (const auto& [key, watch] : st.by_key) keys.push_back(key);
  for (ULONG_PTR key : keys) st.drop(key);
  // Cancelled requests still complete; their buffers must live until they have.
  std::size_t outstanding = 0;
  for (const auto& w : st.cancelled) outstanding += w->pending ? 1 : 0;
  // Every packet with an OVERLAPPED settles one request, even when it reports failure, as a
  // cancelled one does. Leftover wake packets carry none and are not counted.
  while (outstanding > 0) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    if (!GetQueuedCompletionStatus(st.port.get(), &bytes, &key, &done, 1000) && !done) break;
    if (done) --outstanding;
  }
  for (auto& w : st.cancelled) w->dir = Handle();
}

std::size_t Watcher::count() const { return state_->by_path.size(); }

// Registers a folder in an order that leaves no trace on failure: open, check, bind to the port,
// start the request, and only then fill the maps. A folder already watched answers Added without a
// second watch, even when the cap is reached.
WatchAdd Watcher::add(const std::string& folder) {
  State& st = *state_;
  if (st.by_path.contains(path_key(folder))) return WatchAdd::Added;
  if (st.cap && st.by_path.size() >= *st.cap) return WatchAdd::Limit;
  auto watch = std::make_unique<Watch>();
  watch->folder = folder;
  // Backup semantics are required to open a folder at all. The reparse flag opens a link itself
  // instead of its target, so that the check below can turn links away, and sharing delete lets
  // others rename or remove the folder while it is watched.
  watch->dir = Handle(CreateFileW(wide_path(folder).c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!watch->dir.ok()) return WatchAdd::Failed;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(watch->dir.get(), FileAttributeTagInfo, &info, sizeof info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return WatchAdd::Failed;
  }
  const ULONG_PTR key = st.next_key++;
  // The handle must be bound to the port before the first request, or that request's completion
  // would not arrive there.
  if (!CreateIoCompletionPort(watch->dir.get(), st.port.get(), key, 0)) return WatchAdd::Failed;
  if (!watch->request()) {
    return GetLastError() == ERROR_NOT_ENOUGH_QUOTA ? WatchAdd::Limit : WatchAdd::Failed;
  }
  st.by_path[path_key(folder)] = key;
  st.by_key[key] = std::move(watch);
  return WatchAdd::Added;
}

void Watcher::remove_tree(const std::string& folder) {
  State& st = *state_;
  // Keys are collected first because drop() erases from the map this loop walks.
  std::vector<ULONG_PTR> gone;
  for (const auto& [key, watch] : st.by_key) {
    if (path_key(watch->folder) == path_key(folder) || under(watch->folder, folder)) gone.push_back(key);
  }
  for (ULONG_PTR key : gone) st.drop(key);
}

// Sleeps for the first packet only, then drains what is queued with a zero time-out and returns it
// all as one batch. Each live watch is started again once its entries have been copied out.
std::vector<WatchEvent> Watcher::wait(double timeout_sec) {
  State& st = *state_;
  std::vector<WatchEvent> events;
  // Rounding up keeps a tiny wait from becoming a poll: 0.0004 s gives 1 ms, not 0. The ceiling of
  // 2e9 stays below INFINITE, so the wait always has an end.
  DWORD ms = timeout_sec <= 0 ? 0 : static_cast<DWORD>(std::min(std::ceil(timeout_sec * 1000), 2e9));
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(st.port.get(), &bytes, &key, &done, ms);
    if (!done) break;  // time-out, or the port itself failed
    ms = 0;            // whatever else is queued is taken without waiting
    if (key == WAKE_KEY) continue;
    auto it = st.by_key.find(key);
    // The key belongs to a dropped watch. Its completion is matched by OVERLAPPED address and
    // marked as done, so that the destructor does not wait for it again.
    if (it == st.by_key.end()) {
      for (auto& w : st.cancelled) {
        if (&w->overlapped == done) w->pending = false;
      }
      continue;
    }
    Watch& w = *it->second;
    w.pending = false;
    if (!ok) {
      // The folder is gone or may no longer be read; the system ended its watch.
      st.drop(key);
      continue;
    }
    if (bytes == 0) {
      // More changes than the buffer holds: they are lost.
      events.push_back({WatchEvent::Kind::Lost, {}, false});
    } else {
      const auto* base = reinterpret_cast<const unsigned char*>(w.buffer.data());
      for (DWORD at = 0;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
        const std::string name = narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
        const std::string path = join_path(w.folder, name);
        const bool gone = info->Action == FILE_ACTION_REMOVED || info->Action == FILE_ACTION_RENAMED_OLD_NAME;
        // A vanished entry has no attributes left to ask for, so it counts as a folder only if it
        // was itself being watched. A rename arrives as two entries: the old name becomes Gone,
        // the new one Changed.
        bool is_dir = st.by_path.contains(path_key(path));
        if (!gone) {
          const DWORD attrs = GetFileAttributesW(wide_path(path).c_str());
          is_dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
        }
        events.push_back({gone ? WatchEvent::Kind::Gone : WatchEvent::Kind::Changed, path, is_dir});
        if (info->NextEntryOffset == 0) break;
        // The offset is relative to the current entry, not to the start of the buffer.
        at += info->NextEntryOffset;
      }
    }
    // Must follow the loop above, since the new request reuses the buffer. Changes made between
    // two requests are kept by the system for the open handle.
    if (!w.request()) st.drop(key);
  }
  return events;
}

// The packet has no OVERLAPPED, so a sleeping wait() leaves its loop at the null check and returns
// what it has gathered so far.
void Watcher::wake() { PostQueuedCompletionStatus(state_->port.get(), 0, WAKE_KEY, nullptr); }

}  // namespace quarvel::platform

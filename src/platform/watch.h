// Watching folders for changes to their entries, one folder at a time (inotify on Linux,
// ReadDirectoryChangesW on Windows). A Watcher belongs to one thread, which adds and
// removes folders and waits; only wake() may be called from any other thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {

struct WatchEvent {
  enum class Kind {
    Changed,  // an entry was created, written, moved in or had its metadata changed
    Gone,     // an entry was deleted or moved out
    Lost,     // the system's event queue overflowed: changes were lost, nothing is known of them
  };
  Kind kind = Kind::Changed;
  std::string path;  // path text of the entry; empty for Lost
  bool is_dir = false;
};

// The number of watches QUARVEL_TEST_MAX_WATCHES allows (tests only; none when unset or not a
// number).
std::optional<std::size_t> test_watch_cap();

enum class WatchAdd {
  Added,
  Limit,   // the number of watches allowed to this user (or the test cap) is used up
  Failed,  // the folder is gone, is not a folder, or may not be read
};

class Watcher {
 public:
  // Throws FileError when the system refuses a new watcher.
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the entries directly inside `folder` (path text); its subfolders need watches of their
  // own. A link in the folder's place is refused. The environment variable
  // QUARVEL_TEST_MAX_WATCHES, meant for tests, lowers the number of watches this watcher may hold.
  WatchAdd add(const std::string& folder);
  // Stops watching `folder` and every watched folder under it (after it was moved away).
  void remove_tree(const std::string& folder);
  // How many folders are watched.
  std::size_t count() const;

  // Waits up to `timeout_sec` for changes and returns them in the order they happened; empty
  // after the time-out or a wake(). The thread sleeps in the kernel meanwhile.
  std::vector<WatchEvent> wait(double timeout_sec);
  // Ends a wait() early. Safe from any thread.
  void wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarvel::platform

/*
 * Tests a folder watcher against the real file system, on Linux with inotify behind it. A test
 * adds folders, changes something in them and collects what wait() reports. Events arrive in
 * batches, so checks look for an expected event among those collected rather than for an exact
 * list. Extra events are therefore accepted, while a missing one fails.
 */
#include "platform/watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

using Kind = WatchEvent::Kind;

class Watch : public testutil::TempHome {
 protected:
  std::string path(const std::string& relative) const { return (home() / relative).string(); }
  // Everything reported within a few quiet moments (events of one step arrive together).
  std::vector<WatchEvent> drain(Watcher& w) {
    std::vector<WatchEvent> all;
    // The first wait allows 10 seconds for a slow machine; after that, 0.3 seconds without an
    // event ends the collecting. When nothing happens at all, the call takes the full 10 seconds.
    for (std::vector<WatchEvent> got = w.wait(10); !got.empty(); got = w.wait(0.3)) {
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }
  static bool has(const std::vector<WatchEvent>& events, Kind kind, const std::string& path) {
    for (const WatchEvent& e : events) {
      if (e.kind == kind && e.path == path) return true;
    }
    return false;
  }
};

TEST_F(Watch, ReportsCreatedWrittenMovedAndDeletedEntries) {
  std::filesystem::create_directories(home() / "w");
  Watcher w;
  ASSERT_EQ(w.add(path("w")), WatchAdd::Added);
  EXPECT_EQ(w.count(), 1u);

  write("w/a.txt", "one");
  std::vector<WatchEvent> e = drain(w);
  EXPECT_TRUE(has(e, Kind::Changed, path("w/a.txt")));

  // A rename inside the folder has no kind of its own: it shows as the old name gone and the new
  // name changed.
  std::filesystem::rename(home() / "w/a.txt", home() / "w/b.txt");
  e = drain(w);
  EXPECT_TRUE(has(e, Kind::Gone, path("w/a.txt")));
  EXPECT_TRUE(has(e, Kind::Changed, path("w/b.txt")));

  std::filesystem::create_directories(home() / "w/sub");
  // Each step is drained before the next, so an event of an earlier step cannot satisfy a later
  // check.
  e = drain(w);
  ASSERT_TRUE(has(e, Kind::Changed, path("w/sub")));
  for (const WatchEvent& ev : e) {
    if (ev.path == path("w/sub")) {
      EXPECT_TRUE(ev.is_dir);
    }
  }

  std::filesystem::remove(home() / "w/b.txt");
  e = drain(w);
  EXPECT_TRUE(has(e, Kind::Gone, path("w/b.txt")));
}

TEST_F(Watch, WatchesOnlyTheFolderItselfAndForgetsAMovedTree) {
  std::filesystem::create_directories(home() / "w/sub/deeper");
  Watcher w;
  ASSERT_EQ(w.add(path("w")), WatchAdd::Added);
  ASSERT_EQ(w.add(path("w/sub")), WatchAdd::Added);
  ASSERT_EQ(w.add(path("w/sub/deeper")), WatchAdd::Added);
  ASSERT_EQ(w.add(path("w/sub")), WatchAdd::Added) << "a second add of the same folder is harmless";
  // The repeated add did not create a second watch, so the count is still three.
  EXPECT_EQ(w.count(), 3u);

  // Drops the watches of sub and of deeper below it, and leaves the one on w.
  w.remove_tree(path("w/sub"));
  EXPECT_EQ(w.count(), 1u);
  write("w/sub/deeper/x.txt", "x");
  // This also shows that the remaining watch on w does not reach into its subfolders.
  EXPECT_TRUE(w.wait(0.5).empty()) << "a forgotten folder reports nothing";

  EXPECT_EQ(w.add(path("no-such-folder")), WatchAdd::Failed);
  write("file.txt", "x");
  EXPECT_EQ(w.add(path("file.txt")), WatchAdd::Failed) << "only folders are watched";
  std::filesystem::create_symlink(home() / "w", home() / "link");
  EXPECT_EQ(w.add(path("link")), WatchAdd::Failed) << "a link is never followed";
}

TEST_F(Watch, AnOverflowingQueueIsReportedAsLostChanges) {
  std::filesystem::create_directories(home() / "w");
  Watcher w;
  ASSERT_EQ(w.add(path("w")), WatchAdd::Added);
  // More changes than the system queues for one watcher while nobody reads them.
  const int limit = std::stoi(testutil::read_file("/proc/sys/fs/inotify/max_queued_events"));
  // Half the limit is enough only if each file yields at least two events, such as its creation
  // and its closing. With a limit of 100 the loop makes 61 files, so 122 events. The temporary
  // stream closes each file at once.
  for (int i = 0; i <= limit / 2 + 10; ++i) std::ofstream(home() / "w" / ("f" + std::to_string(i)));
  const std::vector<WatchEvent> e = drain(w);
  EXPECT_TRUE(std::any_of(e.begin(), e.end(), [](const WatchEvent& ev) { return ev.kind == Kind::Lost; }));
}

TEST_F(Watch, TheTestCapLimitsTheNumberOfWatches) {
  for (const char* f : {"a", "b", "c"}) std::filesystem::create_directories(home() / f);
  // The cap is read while the watcher is constructed: it is cleared right afterwards and still
  // holds for the adds below.
  platform::set_env_value("QUARVEL_TEST_MAX_WATCHES", "2");
  Watcher w;
  platform::set_env_value("QUARVEL_TEST_MAX_WATCHES", std::nullopt);
  EXPECT_EQ(w.add(path("a")), WatchAdd::Added);
  EXPECT_EQ(w.add(path("b")), WatchAdd::Added);
  EXPECT_EQ(w.add(path("c")), WatchAdd::Limit);
  EXPECT_EQ(w.count(), 2u);
}

TEST_F(Watch, WakeEndsAWaitAtOnceAndTheTimeOutEndsAnIdleOne) {
  Watcher w;
  ASSERT_EQ(w.add(home().string()), WatchAdd::Added);
  // Waking before anyone waits must not be lost: the next wait has to return at once.
  w.wake();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.wait(60).empty());
  // The bound is far below the 60 second time-out, so a slow machine passes but a missed wake does
  // not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(w.wait(0.05).empty());
}

}  // namespace
}  // namespace quarvel::platform

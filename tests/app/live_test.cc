// Live updates in a real window-less `quarvel --serve` process over a real temporary tree: each
// change is found (or gone) in search within moments, a burst of changes is one run, excluded files
// never enter, and with too few watches the rest is left to the periodic update. Talks to the
// process over its loopback page only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testutil/temp_home.h"
#include "platform/paths.h"

extern char** environ;

namespace quarvel::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: a loaded machine with two cores and sanitizers. The latency that matters is measured
// and reported, never asserted as a time.
constexpr double PATIENCE_SEC = 30;

class LiveServe : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(home() / "docs");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    TempHome::TearDown();
  }
  std::string docs() const { return (home() / "docs").string(); }

  // Starts `quarvel --serve` over docs() and waits until its first run has ended (unless
  // `first_run` is false: then no run is started) and, unless watching is off, it watches.
  void serve(const std::string& settings = "", bool watching = true, bool first_run = true) {
    write_ini("[index]\n" + std::string(first_run ? "update_on_start = はい\n" : "") + settings + "\n[folders]\n1 = " +
              docs() + "\n");
    const std::string out = (home() / "serve.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{QUARVEL_BIN, "--serve"};
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, QUARVEL_BIN, &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    std::smatch m;
    const auto limit = Clock::now() + std::chrono::seconds(120);
    std::string text;
    while (Clock::now() < limit) {
      text = testutil::read_file(out);
      if (std::regex_search(text, m, address)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(std::regex_search(text, m, address)) << text;
    port_ = std::stoi(m[1]);
    token_ = m[2];
    ASSERT_TRUE(poll_until([&] {
      const json s = call("index_status");
      return s.value("watching", false) == watching && !s.value("running", true) &&
             s.contains("finished_at") == first_run;
    }, 120)) << call("index_status").dump();
  }

  json call(const std::string& op, const json& args = json::array()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto r = client.Post(("/api/" + op).c_str(), {{"X-Kelmora-Token", token_}}, args.dump(), "application/json");
    if (!r || r->status != 200) return json{{"ok", false}, {"http", r ? r->status : 0}};
    return json::parse(r->body, nullptr, false);
  }
  std::int64_t found(const std::string& word) {
    const json r = call("search", json::array({word}));
    return r.value("total", static_cast<std::int64_t>(-1));
  }
  static bool poll_until(const std::function<bool()>& done, double seconds) {
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < limit) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Seconds from now until `word` is found `count` times; fails the test after PATIENCE_SEC.
  double until_found(const std::string& word, std::int64_t count) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(poll_until([&] { return found(word) == count; }, PATIENCE_SEC))
        << word << " found " << found(word) << " times, not " << count;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::int64_t live_runs() { return call("index_status").value("live_runs", static_cast<std::int64_t>(-1)); }
  // Waits until no small run is pending or going, and returns the number of small runs so far.
  std::int64_t settled_runs() {
    std::int64_t runs = -1;
    poll_until([&] {
      const std::int64_t before = live_runs();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const json s = call("index_status");
      runs = s.value("live_runs", static_cast<std::int64_t>(-1));
      return runs == before && !s.value("running", true);
    }, 60);
    return runs;
  }
  void report(const std::string& what, double seconds) {
    RecordProperty(what, std::to_string(seconds));
    std::cout << "[ latency  ] " << what << ": " << seconds << " s\n";
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST_F(LiveServe, EveryKindOfChangeIsFoundOrGoneWithinMomentsInOneRunPerBurst) {
  write("docs/grow.txt", "growing");
  write("docs/saved.txt", "oldversion");
  write("docs/gone.txt", "deletedword");
  write("docs/out/leaving.txt", "leavingword");
  for (int i = 0; i < 1000; ++i) write("docs/many/f" + std::to_string(i) + ".txt", "thousandword");
  serve();
  ASSERT_EQ(found("thousandword"), 1000);

  std::int64_t runs = settled_runs();
  ASSERT_GE(runs, 0);
  write("docs/created.txt", "createdword");
  report("created", until_found("createdword", 1));

  runs = settled_runs();
  for (int i = 0; i < 10; ++i) {
    std::ofstream(home() / "docs/grow.txt", std::ios::app) << " appendword" << i;
  }
  report("appended in ten writes", until_found("appendword9", 1));
  const std::int64_t append_runs = settled_runs() - runs;
  EXPECT_GE(append_runs, 1);
  EXPECT_LE(append_runs, 2) << "ten writes are gathered into one run";

  write("docs/saved.txt.part", "newversion of the saved file");
  fs::rename(home() / "docs/saved.txt.part", home() / "docs/saved.txt");
  report("saved by rename", until_found("newversion", 1));
  EXPECT_EQ(found("oldversion"), 0);

  write("incoming/in/movedinword.txt", "movedinword");
  write("incoming/in/sub/second.txt", "movedinword");
  fs::rename(home() / "incoming/in", home() / "docs/in");
  report("folder moved in", until_found("movedinword", 2));
  // A folder moved in is watched from then on.
  write("docs/in/sub/later.txt", "laterword");
  report("created in a moved-in folder", until_found("laterword", 1));

  fs::rename(home() / "docs/out", home() / "outside");
  report("folder moved out", until_found("leavingword", 0));

  fs::remove(home() / "docs/gone.txt");
  report("deleted", until_found("deletedword", 0));

  runs = settled_runs();
  fs::remove_all(home() / "docs/many");
  report("1000 files deleted at once", until_found("thousandword", 0));
  const std::int64_t delete_runs = settled_runs() - runs;
  EXPECT_GE(delete_runs, 1);
  EXPECT_LE(delete_runs, 3) << "a thousand deletions are gathered, not one run each";

  // Excluded files never enter: a file written after them is found, they are not.
  write("docs/~$lockword.txt", "excludedword");
  write("docs/scratch.tmp", "excludedword");
  write("docs/.hidden.txt", "excludedword");
  write("docs/node_modules/pkg/index.js", "excludedword");
  write("docs/after.txt", "afterword");
  until_found("afterword", 1);
  settled_runs();
  EXPECT_EQ(found("excludedword"), 0);

  const std::string log = read("quarvel.log");
  EXPECT_NE(log.find("[live] フォルダの見張りを始めました"), std::string::npos);
  EXPECT_NE(log.find("[live] 変更を反映しました"), std::string::npos);
}

TEST_F(LiveServe, AFloodOfChangesIsPlannedAsTheWholeFolderAndEveryFileIsFound) {
  // A low cap stands in for a flood of tens of thousands of files.
  ASSERT_EQ(setenv("QUARVEL_TEST_MAX_CHANGED_PATHS", "50", 1), 0);
  serve();
  unsetenv("QUARVEL_TEST_MAX_CHANGED_PATHS");
  for (int i = 0; i < 400; ++i) write("docs/f" + std::to_string(i) + ".txt", "floodword");
  report("400 files created", until_found("floodword", 400));
  settled_runs();

  // No batch grew with the flood: past the cap its paths became the folder itself. A batch put back
  // while another run held the index may meet one more batch's worth.
  const std::string log = read("quarvel.log");
  const std::regex batch(R"(\[live\] 変更を反映しました（(\d+) 件の変更)");
  int batches = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), batch); it != std::sregex_iterator(); ++it) {
    ++batches;
    EXPECT_LE(std::stoi((*it)[1]), 2 * 51) << (*it)[0];
  }
  EXPECT_GE(batches, 1);
}

TEST_F(LiveServe, WithTooFewWatchesTheRestIsLeftToThePeriodicUpdate) {
  write("docs/top.txt", "topword");
  write("docs/a/b/c/d/deep.txt", "deepword");
  platform::set_env_value("QUARVEL_TEST_MAX_WATCHES", "2");
  serve("auto_update_min = 1\n");
  platform::set_env_value("QUARVEL_TEST_MAX_WATCHES", std::nullopt);

  const json s = call("index_status");
  EXPECT_EQ(s.value("watch_folders", 0), 2);
  EXPECT_NE(s.value("watch_note", "").find("見張れるのは 2 個までです"), std::string::npos) << s.dump();
  const std::string log = read("quarvel.log");
  const std::string line = "[live] 見張れるフォルダの数の上限に達しました（2 個を見張っています）";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";

  // The registered folder itself is watched.
  write("docs/watched.txt", "watchedword");
  report("created in a watched folder under the cap", until_found("watchedword", 1));
  // A folder beyond the cap is not watched: the periodic update (a minute after the last run)
  // brings its change in.
  write("docs/a/b/c/d/unwatched.txt", "unwatchedword");
  const auto t0 = Clock::now();
  EXPECT_TRUE(poll_until([&] { return found("unwatchedword") == 1; }, 240));
  report("unwatched folder, by the periodic update", std::chrono::duration<double>(Clock::now() - t0).count());
  EXPECT_NE(read("quarvel.log").find("[index] 索引を更新しました"), std::string::npos);
}

// A folder added from the page is watched from then on, not from the loop's next regular reading of
// the settings (every 15 s): a file saved in it right after its first run is found within moments.
TEST_F(LiveServe, AFolderAddedFromThePageIsWatchedAtOnce) {
  serve();
  const std::int64_t before = call("index_status").value("watch_folders", static_cast<std::int64_t>(0));
  fs::create_directories(home() / "more" / "sub");
  write("more/sub/old.txt", "もとからある書類\n");
  const auto t0 = Clock::now();
  ASSERT_EQ(call("add_folder", json::array({(home() / "more").string()})).value("ok", false), true);
  EXPECT_TRUE(poll_until([&] { return call("index_status").value("watch_folders", static_cast<std::int64_t>(0)) >= before + 2; }, 10))
      << call("index_status").dump();
  report("folder watched after it was added", std::chrono::duration<double>(Clock::now() - t0).count());
  until_found("もとからある書類", 1);
  write("more/sub/new.txt", "足したばかりの書類\n");
  report("file in the added folder found", until_found("足したばかりの書類", 1));

  ASSERT_EQ(call("remove_folder", json::array({(home() / "more").string()})).value("ok", false), true);
  EXPECT_TRUE(poll_until([&] { return call("index_status").value("watch_folders", static_cast<std::int64_t>(0)) == before; }, 10))
      << "a removed folder is no longer watched";
}

// Watching depends on live_update alone: with both periodic updates off (no run at the start, none
// later), a new file still comes in at once.
TEST_F(LiveServe, WatchingStartsWithBothPeriodicUpdatesOff) {
  write("docs/before.txt", "beforeword");
  serve("update_on_start = いいえ\nauto_update_min = 0\n", true, false);
  write("docs/new.txt", "newword");
  report("created, with both periodic updates off", until_found("newword", 1));
  EXPECT_EQ(found("beforeword"), 0) << "no full run happened: the small run brought the new file";
  EXPECT_NE(read("quarvel.log").find("[live] フォルダの見張りを始めました"), std::string::npos);
}

TEST_F(LiveServe, TurnedOffBySettingsNothingIsWatched) {
  write("docs/a.txt", "alpha");
  serve("live_update = いいえ\n", false);
  ASSERT_EQ(found("alpha"), 1);
  write("docs/b.txt", "bravo");
  // Nothing brings it in until an update: give a watcher, were there one, ample time first.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(found("bravo"), 0);
  EXPECT_EQ(read("quarvel.log").find("[live]"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::app

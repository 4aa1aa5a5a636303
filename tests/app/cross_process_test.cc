// Several quarvel processes over one program folder, as a user meets them: a window or a loopback
// server updating while commands run in a shell. One writer changes the index at a time, the
// others say so, and no registration is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sqlite.h"
#include "index/database.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "testutil/temp_home.h"

// POSIX leaves this declaration to the program. Passing it on gives the children the environment
// of the test, including variables set during a test.
extern char** environ;

namespace quarvel::app {
namespace {

// How a child ended, with its normal and error output together in one text.
struct Outcome {
  int code = -1;
  std::string out;
};

// Runs the real program in child processes. Each start() needs a finish() with the same tag, which
// names the output file, so children alive at the same time need different tags.
class CrossProcess : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    write_ini("[index]\n");
  }
  // Starts quarvel with `args`, its output going to a file of its own.
  pid_t start(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv{QUARVEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Pointers into the strings of argv, taken once that vector has its final size; growing it
    // afterwards would leave them dangling. The list must end in a null pointer.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (home() / ("out-" + tag)).string();
    // Descriptor 1 is opened on the file first and 2 is then copied from it. In the other order,
    // errors would go to the output of the test itself.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, QUARVEL_BIN, &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  Outcome finish(pid_t pid, const std::string& tag) {
    int status = 0;
    // Waits for the end before the file is read, so the output is complete.
    waitpid(pid, &status, 0);
    // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read("out-" + tag)};
  }
  Outcome run(const std::vector<std::string>& args) { return finish(start(args, "run"), "run"); }

  std::filesystem::path lock_path() { return index::writer_lock_path(settings::read_ini()); }

  // Starts `quarvel index --force` and freezes it in the middle of its run, holding the index.
  pid_t frozen_run() {
    // Polls up to 20000 times, about a millisecond apart, for the lock to be taken, then stops the
    // child. The caller has to send SIGCONT and call finish() with the tag "frozen".
    for (int attempt = 0; attempt < 5; ++attempt) {
      const pid_t pid = start({"index", "--force"}, "frozen");
      for (int i = 0; i < 20000 && !platform::FileLock::held(lock_path()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(pid, SIGSTOP);
      // Asked again after the stop, because the run may have ended between the last poll and the
      // signal. Only a lock still held now stays held.
      if (platform::FileLock::held(lock_path())) return pid;
      kill(pid, SIGCONT);
      finish(pid, "frozen");  // it ended before it could be caught: try again
    }
    ADD_FAILURE() << "the run never held the index long enough to be caught";
    return -1;
  }

  void many_files(int n) {
    // 600 files become 20 folders of 30 each. Every file has a word of its own and one that all
    // share, so a search for the shared word must count them all.
    for (int i = 0; i < n; ++i) {
      write("docs/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt",
            "word" + std::to_string(i) + " 共通の語\n");
    }
  }
  std::string one(const std::string& sql) {
    // Opens the index file directly, so the check does not depend on what a command reports.
    Database d(home() / "quarvel.db");
    Statement st = d.prepare(sql);
    return st.step() ? st.column_text(0) : "<no row>";
  }
};

TEST_F(CrossProcess, ARemovalOrASecondRunWhileAnotherProcessUpdatesIsRefusedClearly) {
  // Enough files for a forced run to last until it can be stopped midway.
  many_files(600);
  const std::string docs = (home() / "docs").string();
  ASSERT_EQ(run({"add-folder", docs}).code, 0);

  const pid_t frozen = frozen_run();
  ASSERT_GT(frozen, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"remove-folder", docs}, {"index"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome o = run(args);
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.out.find("ほかのウィンドウかコマンドで索引を更新中"), std::string::npos) << o.out;
  }
  // Asking for the status is not refused during the run; it reports the other process instead.
  const Outcome status = run({"status"});
  EXPECT_NE(status.out.find("ほかのウィンドウかコマンドで索引を更新中です"), std::string::npos) << status.out;
  kill(frozen, SIGCONT);
  const Outcome first = finish(frozen, "frozen");
  EXPECT_EQ(first.code, 0) << first.out;

  EXPECT_NE(read("quarvel.ini").find(docs), std::string::npos) << "the refused removal changed nothing";
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT count(*) FROM files"), "600");
  // No stored text may remain without its file row.
  EXPECT_EQ(one("SELECT count(*) FROM docs_store WHERE rowid NOT IN (SELECT id FROM files)"), "0");
  const Outcome found = run({"search", "共通の語", "--json"});
  EXPECT_EQ(nlohmann::json::parse(found.out, nullptr, false).value("total", -1), 600) << found.out.substr(0, 300);

  // Once the run has ended, the removal goes through and the next run succeeds. Its output is no
  // terminal: the clearing that follows says what it does in plain lines, never in silence.
  const Outcome removed = run({"remove-folder", docs});
  EXPECT_EQ(removed.code, 0) << removed.out;
  EXPECT_TRUE(removed.out.starts_with("対象から外し、索引からも消しました: " + docs + "\n"
                                      "索引ファイルの片づけを続けます（検索にはもう出ません。Ctrl+C で止めると、残りは次の更新で片づけます）\n"))
      << removed.out;
  EXPECT_EQ(removed.out.find('\r'), std::string::npos) << "no terminal control in a pipe";
  EXPECT_EQ(removed.out.find('\033'), std::string::npos);
  // Two fixed lines come first, so a third line feed means progress was reported.
  EXPECT_GE(std::count(removed.out.begin(), removed.out.end(), '\n'), 3) << "at least one progress line: " << removed.out;
  EXPECT_EQ(one("SELECT count(*) FROM files"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "0");
  EXPECT_EQ(run({"add-folder", docs}).code, 0);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "600");
}

TEST_F(CrossProcess, SimultaneousRegistrationsAreNeverLost) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 4; ++i) {
    dirs.push_back((home() / ("d" + std::to_string(i))).string());
    write("d" + std::to_string(i) + "/a.txt", "x");
  }
  std::vector<pid_t> pids;
  // All four are started before the first is waited for, so that they can overlap.
  for (int i = 0; i < 4; ++i) pids.push_back(start({"add-folder", dirs[i]}, std::to_string(i)));
  int registered = 0;
  // The lambda runs at once. It waits for all four commands before reading the ini, since an
  // earlier look could miss a registration still being written.
  const std::string ini = [&] {
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 4; ++i) outcomes.push_back(finish(pids[i], std::to_string(i)));
    const std::string text = read("quarvel.ini");
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(outcomes[i].out);
      const bool said_yes = outcomes[i].out.find("登録しました") != std::string::npos;
      // Each command either registered its folder, or said clearly that it could not.
      EXPECT_EQ(said_yes, text.find(dirs[i]) != std::string::npos);
      if (!said_yes) {
        EXPECT_NE(outcomes[i].out.find("ほかのウィンドウかコマンドで"), std::string::npos);
      }
      registered += said_yes;
    }
    return text;
  }();
  // Fewer than four is allowed, because a command may be turned away while another holds the
  // index.
  EXPECT_GE(registered, 1) << ini;
}

TEST_F(CrossProcess, TheFeedbackDiagnosisNamesTheFolderReportsAreKeptIn) {
  const std::string data = (home() / "data").string();
  // Set in the test process since the child inherits its environment, and removed again before the
  // result is checked.
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
  const Outcome o = run({"--feedback-diag"});
  unsetenv("XDG_DATA_HOME");
  EXPECT_NE(o.out.find("save_dir          : " + data + "/Kelmora/feedback\n"), std::string::npos) << o.out;
}

TEST(IniLock, ConcurrentReadChangeWritesKeepEveryChange) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("kelmora-inilock-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  // Set before the forks, so that all children work on the same ini.
  platform::set_env_value("QUARVEL_HOME", home.string());
  testutil::write_file(home / "quarvel.ini", "[index]\n");
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 10; ++i) {
        // Held until the end of each round, over reading, adding and writing. Without it two
        // children could read the same list, and the later write would drop the folder the other
        // had just added.
        platform::FileLock lock = settings::lock_ini();
        std::vector<std::string> folders = settings::read_ini().folders;
        folders.push_back("/f" + std::to_string(c) + "-" + std::to_string(i));
        settings::write_folders(folders);
      }
      // Ends the child without running exit handlers or going on into the rest of the test as a
      // second copy.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  // 4 children with 10 rounds each; the paths run from /f0-0 to /f3-9 and are all different, so
  // any lost write lowers the count.
  EXPECT_EQ(settings::read_ini().folders.size(), 40u);
  platform::set_env_value("QUARVEL_HOME", std::nullopt);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quarvel::app

// The command line starts without the window's libraries: the toolkit, the web engine and the
// media framework are loaded only by the window module, which a command never opens. Without that
// module the commands still run, and opening the window says why it cannot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <set>

#include "testutil/temp_home.h"

extern char** environ;

namespace quarvel::app {
namespace {

namespace fs = std::filesystem;

// Names of the window's libraries: GTK and GDK, WebKitGTK and its JavaScript engine, GStreamer.
const std::regex WINDOW_LIBRARY("lib(gtk|gdk|webkit|javascriptcore|gst)[^ /]*\\.so", std::regex::icase);

struct Outcome {
  int code = -1;
  std::string out;
};

class StartLibraries : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    write_ini("[index]\n");
    write("docs/memo.txt", "締め切りは金曜日です\n");
  }

  // Runs `program` with `args` and `extra` added to the environment; output and errors together.
  Outcome run(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env(extra);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (home() / "out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read("out")};
  }

  // Every shared library the dynamic loader opened while `args` ran, as it reports them.
  std::set<std::string> loaded_by(const std::vector<std::string>& args) {
    const fs::path trace = home() / "trace";
    fs::remove_all(trace);
    fs::create_directories(trace);
    const Outcome o = run(QUARVEL_BIN, args, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (trace / "ld").string()});
    EXPECT_EQ(o.code, 0) << o.out;
    std::set<std::string> names;
    const std::regex opened("file=([^ ]+) +\\[0\\]; +(needed|dynamically loaded) by");
    for (const auto& entry : fs::directory_iterator(trace)) {
      const std::string text = testutil::read_file(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), opened), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
  }

  // A copy of the program in a folder of its own, without the window module beside it.
  fs::path lone_program() {
    const fs::path program = home() / "bin" / "quarvel";
    fs::create_directories(program.parent_path());
    fs::copy_file(QUARVEL_BIN, program);
    return program;
  }
};

TEST_F(StartLibraries, CommandsLoadNoneOfTheWindowsLibraries) {
  const std::string docs = (home() / "docs").string();
  ASSERT_EQ(run(QUARVEL_BIN, {"add-folder", docs}).code, 0);
  ASSERT_EQ(run(QUARVEL_BIN, {"index"}).code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"status"}, {"search", "締め切り"}, {"call", "index_status"}}) {
    SCOPED_TRACE(args[0]);
    const std::set<std::string> names = loaded_by(args);
    // The trace does name what the command needs, so an empty or unread trace cannot pass.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find("libsqlite3") != std::string::npos; }));
    for (const std::string& name : names) EXPECT_FALSE(std::regex_search(name, WINDOW_LIBRARY)) << name;
  }
}

TEST_F(StartLibraries, TheWindowModuleIsWhereTheWindowsLibrariesAre) {
  // The names looked for above are those the window module really needs.
  const Outcome o = run("/usr/bin/ldd", {QUARVEL_WINDOW_MODULE});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("libgtk-3.so"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("libwebkit2gtk-4.1.so"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, WINDOW_LIBRARY));
}

TEST_F(StartLibraries, WithoutAUsableWindowModuleCommandsRunAndTheWindowSaysWhy) {
  const fs::path program = lone_program();
  const fs::path module = program.parent_path() / "_internal" / "quarvel_window.so";
  struct Case {
    std::string what;
    std::string says;
  };
  const Case cases[] = {
      {"missing", "が見つかりません。インストールし直してください"},
      {"broken", "を読み込めません。インストールし直してください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "broken") testutil::write_file(module, "not a shared object\n");
    const Outcome help = run(program, {"--help"});
    EXPECT_EQ(help.code, 0) << help.out;
    EXPECT_NE(help.out.find("search"), std::string::npos) << help.out;
    const Outcome window = run(program, {});
    EXPECT_EQ(window.code, 1) << window.out;
    const fs::path shown = c.what == "missing" ? program.parent_path() / "quarvel_window.so" : module;
    EXPECT_NE(window.out.find("ウィンドウを開けません。プログラムの部品 " + shown.string() + " " + c.says),
              std::string::npos)
        << window.out;
  }
}

}  // namespace
}  // namespace quarvel::app

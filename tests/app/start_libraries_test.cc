// The command line starts without the libraries of the features it does not use: the window
// (toolkit, web engine, media framework), the network (libcurl and TLS), the loopback server
// (cpp-httplib), the desktop (GIO, XCB) and the document readers (libzip, expat, MuPDF and what it
// links) are each loaded by their own module, which a command like search never opens. Without a
// module the commands still run, and only its own feature says why it cannot work.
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

// Each module and the names of the libraries that only it may load.
struct ModuleLibraries {
  std::string module;
  std::regex names;
  std::vector<std::string> some;  // libraries the module really needs, as ldd names them
};

const std::vector<ModuleLibraries>& module_libraries() {
  static const std::vector<ModuleLibraries> all = {
      // GTK and GDK, WebKitGTK and its JavaScript engine, GStreamer.
      {"quarvel_window", std::regex("lib(gtk|gdk|webkit|javascriptcore|gst)[^ /]*\\.so", std::regex::icase),
       {"libgtk-3.so", "libwebkit2gtk-4.1.so"}},
      // libcurl and what it speaks through: TLS, HTTP/2, SSH, LDAP, Kerberos, IDN.
      {"quarvel_net",
       std::regex("lib(curl|ssl|crypto|gnutls|nghttp2|ssh|ldap|lber|gssapi|krb5|rtmp|idn2|psl)[^ /]*\\.so"),
       {"libcurl.so", "libssl.so"}},
      {"quarvel_http", std::regex("libcpp-httplib[^ /]*\\.so"), {"libcpp-httplib.so"}},
      {"quarvel_desktop", std::regex("lib(gio|gobject|xcb|Xau|Xdmcp|mount|blkid|selinux)[^ /]*\\.so"),
       {"libgio-2.0.so", "libxcb.so"}},
      // MuPDF is linked into the module; these are the libraries it brings with it.
      {"quarvel_readers",
       std::regex("lib(zip|expat|mujs|gumbo|openjp2|jbig2dec|jpeg|freetype|png16|harfbuzz|graphite2|brotli|bz2)"
                  "[^ /]*\\.so"),
       {"libzip.so", "libexpat.so", "libfreetype.so", "libopenjp2.so"}},
  };
  return all;
}

fs::path module_file(const std::string& name) { return fs::path(KELMORA_DATA_DIR) / (name + ".so"); }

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

  // A copy of the program with its data and every module but `left_out`, in a folder of its own.
  fs::path program_without(const std::string& left_out) {
    const fs::path folder = home() / ("without-" + left_out);
    fs::create_directories(folder / "_internal");
    fs::copy_file(QUARVEL_BIN, folder / "quarvel");
    for (const auto& entry : fs::directory_iterator(KELMORA_DATA_DIR)) {
      if (entry.path().filename() != left_out + ".so") fs::copy(entry.path(), folder / "_internal" / entry.path().filename());
    }
    return folder / "quarvel";
  }
};

TEST_F(StartLibraries, CommandsLoadNoneOfTheModulesLibraries) {
  const std::string docs = (home() / "docs").string();
  ASSERT_EQ(run(QUARVEL_BIN, {"add-folder", docs}).code, 0);
  ASSERT_EQ(run(QUARVEL_BIN, {"index"}).code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"status"}, {"search", "締め切り"}, {"call", "index_status"}}) {
    SCOPED_TRACE(args[0]);
    const std::set<std::string> names = loaded_by(args);
    // The trace does name what the command needs, so an empty or unread trace cannot pass.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find("libicuuc") != std::string::npos; }));
    for (const std::string& name : names) {
      EXPECT_EQ(name.find("quarvel_"), std::string::npos) << name;
      for (const ModuleLibraries& m : module_libraries()) EXPECT_FALSE(std::regex_search(name, m.names)) << m.module << ": " << name;
    }
  }
}

TEST_F(StartLibraries, EachModuleIsWhereItsLibrariesAre) {
  // The names looked for above are those the modules really need, and the program needs none.
  const Outcome program = run("/usr/bin/ldd", {QUARVEL_BIN});
  ASSERT_EQ(program.code, 0) << program.out;
  for (const ModuleLibraries& m : module_libraries()) {
    SCOPED_TRACE(m.module);
    const Outcome o = run("/usr/bin/ldd", {module_file(m.module).string()});
    ASSERT_EQ(o.code, 0) << o.out;
    for (const std::string& lib : m.some) EXPECT_NE(o.out.find(lib), std::string::npos) << lib << "\n" << o.out;
    EXPECT_TRUE(std::regex_search(o.out, m.names));
    EXPECT_FALSE(std::regex_search(program.out, m.names)) << program.out;
  }
}

TEST_F(StartLibraries, WithoutAModuleOnlyItsOwnFeatureSaysWhy) {
  const std::string docs = (home() / "docs").string();
  fs::copy_file(fs::path(KELMORA_SOURCE_DIR) / "tests/data/office/report.docx", home() / "docs" / "report.docx");
  // Mail is off; the webhook goes to a port nothing can listen on.
  write("feedback.ini", "[settings]\nteams_url = http://127.0.0.1:0/hook\nsave_dir = " + (home() / "copies").string() + "\n");
  const std::string report = R"([{"kind":"不具合","title":"t","body":"b","targets":{"mail":false,"teams":true}}])";
  const std::string memo = (home() / "docs" / "memo.txt").string();
  struct Case {
    std::string module;
    std::vector<std::string> args;  // the feature that needs the module
    int code;
    std::string says;  // before the module's own text
  };
  const Case cases[] = {
      {"quarvel_net", {"call", "fb_send", report}, 1, "Teams へ送れません: ModuleError: "},
      {"quarvel_http", {"--serve"}, 1, "ブラウザ向けのページを出せません。"},
      {"quarvel_desktop", {"call", "open_file", "[\"" + memo + "\"]"}, 1, "開けません。"},
      {"quarvel_readers", {"problems"}, 0, "report.docx\t"},
  };
  ASSERT_EQ(run(QUARVEL_BIN, {"add-folder", docs}).code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const fs::path program = program_without(c.module);
    const std::string gone = (program.parent_path() / "_internal" / (c.module + ".so")).string();
    // Everything else works: registering, an update of the plain text, search and status.
    for (const char* db : {"quarvel.db", "quarvel.db-wal", "quarvel.db-shm"}) fs::remove(home() / db);
    ASSERT_EQ(run(program, {"index"}).code, 0);
    const Outcome found = run(program, {"search", "締め切り"});
    EXPECT_EQ(found.code, 0) << found.out;
    EXPECT_NE(found.out.find("memo.txt"), std::string::npos) << found.out;
    EXPECT_EQ(run(program, {"status"}).code, 0);
    EXPECT_EQ(run(program, {"--help"}).code, 0);
    // The feature itself names the missing part.
    const Outcome feature = run(program, c.args);
    EXPECT_EQ(feature.code, c.code) << feature.out;
    EXPECT_NE(feature.out.find(c.says + "プログラムの部品 " + gone + " が見つかりません。インストールし直してください"),
              std::string::npos)
        << feature.out;
  }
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

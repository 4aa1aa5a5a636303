/*
 * Builds a throwaway folder tree for each test and drives the setup program inside it. SetUp
 * points the home folder and the setup data folder into that tree before anything runs, then ships
 * a small payload. install() and uninstall() collect the progress lines for comparing, and start()
 * and stop() supply real processes, with started_ as the record of which are still running.
 */
#include "installer_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "installer/uninstall.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "testutil/temp_home.h"

namespace quarvel::installer::testing {

namespace fs = std::filesystem;

void SetupWorld::SetUp() {
  // mkdtemp writes the final name over the X characters, so it needs a string it may change.
  std::string pattern = (fs::temp_directory_path() / "kelmora-setup-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  fs::create_directories(root_ / "home");
  platform::set_env_value("HOME", (root_ / "home").string());
  // If set, these would take the place of the folders under HOME, and the shortcuts would miss
  // applications() and autostart().
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) platform::set_env_value(v, std::nullopt);
  set_setup_data_folder(root_ / "data");
  // The shape of the built search tool.
  ship("quarvel", "#!/bin/sh\nexit 0\n");
  fs::permissions(payload() / "quarvel", fs::perms::owner_exec, fs::perm_options::add);
  ship("quarvel.ini", "[window]\nwindow_width = 90%\n\n[search]\n; 件数\nmax_results = 1000\n");
  ship("feedback.ini", "[mail]\nto =\n");
  ship("_internal/quarvel.html", "<html>new</html>");
  ship("_internal/quarvel.ico", "icon");
  ship("_internal/feedback.ini", "[mail]\nto =\n");
  ship("_internal/lib/libthing.so", "lib");
}

void SetupWorld::TearDown() {
  for (pid_t pid : started_) stop(pid);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void SetupWorld::ship(const fs::path& relative, std::string_view bytes) {
  testutil::write_file(payload() / relative, bytes);
}

std::vector<std::string> SetupWorld::install(const Options& opts) {
  std::vector<std::string> lines;
  do_install(target().string(), opts, [&](const std::string& s) { lines.push_back(s); });
  return lines;
}

std::vector<std::string> SetupWorld::uninstall(bool remove_data) {
  std::vector<std::string> lines;
  do_uninstall(target().string(), [&](const std::string& s) { lines.push_back(s); }, remove_data);
  return lines;
}

pid_t SetupWorld::start(const fs::path& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit leaves without running the test program's own exit
    // steps a second time in the child.
    _exit(127);
  }
  started_.push_back(pid);
  // Wait until the child runs the program, not this test binary any more.
  for (int i = 0; i < 500 && !platform::program_running(program); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

void SetupWorld::stop(pid_t pid) {
  // Ids not in started_ are ignored, so a repeated call cannot hit an unrelated process that got
  // the same number.
  if (std::find(started_.begin(), started_.end(), pid) == started_.end()) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  started_.erase(std::find(started_.begin(), started_.end(), pid));
}

bool said(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace quarvel::installer::testing

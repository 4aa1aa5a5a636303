/*
 * Finds this test's office processes by reading /proc, and starts or ends a fake office that plays
 * the user's own. A process counts as ours through a marker in its command line or as a zombie
 * child. Processes may end while the table is being read; their files then read as empty text and
 * they are skipped.
 */
#include "testutil/office_processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quarvel::testutil {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// State and parent id from /proc/<pid>/stat (the name in parentheses may hold blanks).
bool stat_of(int pid, char& state, int& parent) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold ")", so the last one counts. In "42 (a) b) S 7" the text after it,
  // less one blank, gives state S and parent 7.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  return static_cast<bool>(rest >> state >> parent);
}

std::string fake_path() { return std::string(KELMORA_SOURCE_DIR) + "/tests/testutil/fake_office"; }

}  // namespace

std::vector<int> our_office_processes() {
  // The closing underscore keeps process 12 from matching the names of process 123.
  const std::string marker = "quarvel_" + std::to_string(getpid()) + "_";
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    char state = 0;
    int parent = 0;
    if (!stat_of(pid, state, parent)) continue;
    const std::string cmdline = read_all(entry.path() / "cmdline");
    // The command line of a zombie reads as empty, so the marker cannot find it; parent and state
    // do.
    if (cmdline.find(marker) != std::string::npos || (parent == getpid() && state == 'Z')) {
      found.push_back(pid);
    }
  }
  return found;
}

bool process_alive(int pid) {
  char state = 0;
  int parent = 0;
  return stat_of(pid, state, parent) && state != 'Z';
}

platform::OfficeProgram fake_office() {
  return {fake_path(), {"/usr/bin/python3", fake_path(), "helper"}, {}};
}

// The command line carries no marker, so our_office_processes() leaves this process out while it
// runs. It is still a child, and would be listed as a zombie if it ended without being reaped by
// end_users_office().
int start_users_office() {
  const std::string path = fake_path();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--headless"), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  return pid;
}

void end_users_office(int pid) {
  // To kill(), 0 means the caller's whole process group and -1 every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace quarvel::testutil

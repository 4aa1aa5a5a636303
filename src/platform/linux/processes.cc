#include "platform/processes.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>

namespace quarvel::platform {

bool program_running(const std::filesystem::path& program) {
  struct stat want {};
  if (::stat(program.c_str(), &want) != 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* e = ::readdir(proc.get())) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // /proc/<pid>/exe leads to the program's file itself, even after it was renamed; processes of
    // other users cannot be looked into and are passed over.
    const std::string exe = std::string("/proc/") + e->d_name + "/exe";
    struct stat st {};
    if (::stat(exe.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
      return true;
  }
  return false;
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  // The state follows the command name in parentheses, which may itself hold ")"; "Z" (zombie)
  // and "X" (dead) have ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::int64_t peak_memory_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void lower_thread_priority() {
  // On Linux a nice value set for a thread id holds for that thread alone. A failure leaves the
  // thread as it was, which costs only speed elsewhere.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

}  // namespace quarvel::platform

#include "platform/processes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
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
    if (::stat(exe.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

}  // namespace quarvel::platform

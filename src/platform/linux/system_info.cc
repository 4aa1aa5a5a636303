/*
 * Reports the machine, user and system names and the folder for per-user data, giving nothing
 * where the system has no usable answer for a name.
 */
#include "platform/system_info.h"

#include <limits.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/paths.h"

namespace quarvel::platform {

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is kept out of the call, so a name cut off at the limit still ends in a
  // null.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return path_text(name);
}

std::optional<std::string> user_name() {
  // Looks up the effective user; the environment is asked only when the user database has no name.
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) return path_text(pw->pw_name);
  for (const char* var : {"USER", "LOGNAME"}) {
    if (auto v = env_value(var); v && !v->empty()) return *v;
  }
  return std::nullopt;
}

std::optional<OsVersion> os_version() {
  utsname u{};
  if (uname(&u) != 0 || u.sysname[0] == '\0') return std::nullopt;
  return OsVersion{u.sysname, u.release, u.version};
}

std::filesystem::path local_data_folder() {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (auto v = env_value("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/') return *v;
  return home_folder() / ".local" / "share";
}

}  // namespace quarvel::platform

/*
 * Asks Windows for the names and version that describe this machine and user, and turns the wide
 * answers into UTF-8 with narrow(). A failed query gives nullopt, not an empty string. The
 * environment is the fallback for the user name, but the first choice for the local data folder.
 */
#include "platform/system_info.h"

#include <cstdio>

#include "platform/paths.h"
#include "platform/windows/wide.h"

// RtlGetVersion tells the true version, where GetVersionEx answers what the manifest claims.
extern "C" NTSYSAPI LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace quarvel::platform {

std::optional<std::string> host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return std::nullopt;
  // On success the size leaves out the terminating null, unlike GetUserNameW's below.
  return narrow(std::wstring_view(name, size));
}

std::optional<std::string> user_name() {
  wchar_t name[257] = {};
  DWORD size = 257;
  // The size counts the terminating null: "ann" gives 4, so 3 characters are kept. A size of 1 is
  // an empty name and falls through to the environment.
  if (GetUserNameW(name, &size) && size > 1) return narrow(std::wstring_view(name, size - 1));
  if (auto v = env_value("USERNAME"); v && !v->empty()) return *v;
  return std::nullopt;
}

std::optional<OsVersion> os_version() {
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (RtlGetVersion(&info) != 0) return std::nullopt;
  char release[48];
  std::snprintf(release, sizeof release, "%lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
  char build[32];
  std::snprintf(build, sizeof build, "build %lu", info.dwBuildNumber);
  std::string version = build;
  if (info.szCSDVersion[0]) version += " " + narrow(info.szCSDVersion);
  return OsVersion{"Windows", release, version};
}

std::filesystem::path local_data_folder() {
  if (auto v = env_value("LOCALAPPDATA"); v && !v->empty()) return os_path(*v);
  return home_folder() / "AppData" / "Local";
}

}  // namespace quarvel::platform

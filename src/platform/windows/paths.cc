/*
 * Finds the program's arguments, its folders and its environment variables through the wide
 * Windows calls, and hands text to the rest of the program as UTF-8. Folder lookups go from the
 * most specific source to a fallback, and they read their overrides through env_value, so a change
 * made with set_env_value affects later lookups. Path normalizing and key making are passed on to
 * the shared Windows path rules.
 */
#include "platform/paths.h"

#include "common/unicode.h"
#include "platform/path_rules.h"
#include "platform/windows/wide.h"

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

namespace quarvel::platform {

// The parameters are ignored because a narrow argv cannot hold every Unicode name. The command
// line is split again from its wide form, and argument 0, the program itself, is left out.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A cut-off result returns the full buffer size, so only a smaller count proves the path is
    // whole. Otherwise the buffer doubles, 260 to 520 and so on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path program_folder() {
  if (auto home = env_value("QUARVEL_HOME"); home && !home->empty()) return os_path(*home);
  const std::filesystem::path exe = executable_path();
  if (exe.empty()) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path home_folder() {
  if (auto home = env_value("USERPROFILE"); home && !home->empty()) return os_path(*home);
  auto drive = env_value("HOMEDRIVE");
  auto path = env_value("HOMEPATH");
  if (drive && path) return os_path(*drive + *path);
  return os_path("C:\\");
}

std::filesystem::path documents_folder() {
  std::error_code ec;
  wchar_t* known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &known)) && known) {
    const std::filesystem::path folder(known);
    // The path above has copied the text, so the shell's buffer can go before any return.
    CoTaskMemFree(known);
    if (std::filesystem::is_directory(folder, ec)) return folder;
  } else if (known) {
    CoTaskMemFree(known);
  }
  const std::filesystem::path home = home_folder();
  if (std::filesystem::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wide_name = widen(name);
  // Cleared first so that an old error code cannot be mistaken for a missing variable.
  SetLastError(ERROR_SUCCESS);
  const DWORD need = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (need == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), need);
  // The first count includes the terminator and the second does not: "abc" gives 4, then 3. A
  // value that grew between the calls no longer fits and reads as empty.
  value.resize(got < need ? got : 0);
  return narrow(value);
}

void set_env_value(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy is changed too, for libraries that read it with getenv; an empty value
  // removes the variable there.
  _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
  // Must come second: the runtime call above also removes an empty variable from the process
  // environment, and this puts it back as set but empty. Only nullopt removes it here.
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

std::string normalize_path(std::string_view path) { return windows_normalize_path(path); }

bool is_windows() { return true; }

std::string program_file_name(std::string_view name) { return std::string(name) + ".exe"; }

std::string path_text(const std::string& os_bytes) {
  // Windows names are UTF-16 and reach the program converted to UTF-8; only a name holding a lone
  // surrogate cannot convert, and it is shown with U+FFFD.
  return is_valid_utf8(os_bytes) ? os_bytes : to_valid_utf8(os_bytes);
}

std::filesystem::path os_path(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string readable_name(std::string_view text) { return std::string(text); }

std::string path_key(std::string_view path) { return windows_path_key(path); }

const char* path_collation() { return "NOCASE"; }

}  // namespace quarvel::platform

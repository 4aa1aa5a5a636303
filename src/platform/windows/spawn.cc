/*
 * Starts a child process from an argument vector and waits a limited time for its end. The program
 * file is settled first, batch files are turned away, and only then is the command line built and
 * the process created. Failures come back as a message in `error`, while success yields a process
 * handle for wait_child.
 */
#include "platform/windows/spawn.h"

#include "common/command_line.h"
#include "common/unicode.h"
#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// The program file `program` names: as given when it names a folder, else the first match on PATH.
std::optional<std::wstring> find_program(const std::string& program) {
  const std::wstring wide = widen(program);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
  const std::optional<std::string> path = env_value("PATH");
  if (!path) return std::nullopt;
  std::wstring found(32768, L'\0');
  // ".exe" is added only to a name without an extension. A result as large as the buffer is a
  // required size, not a path.
  const DWORD n = SearchPathW(widen(*path).c_str(), wide.c_str(), L".exe", static_cast<DWORD>(found.size()),
                              found.data(), nullptr);
  if (n == 0 || n >= found.size()) return std::nullopt;
  found.resize(n);
  return found;
}

}  // namespace

std::optional<Handle> spawn(const std::vector<std::string>& argv, const std::string& workdir, std::string& error) {
  const std::optional<std::wstring> program = find_program(argv.at(0));
  if (!program) {
    error = "起動できません（" + argv[0] + "）: " + windows_message(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  // Windows runs batch files through cmd.exe, which parses the line by its own rules, so the
  // argument quoting would not hold. Lowercasing catches RUN.BAT too.
  const std::string lower = to_lower(narrow(*program));
  if (lower.ends_with(".bat") || lower.ends_with(".cmd")) {
    error = "起動できません（" + argv[0] + "）: バッチファイルは起動しません";
    return std::nullopt;
  }
  // Not const, because CreateProcessW may write into this buffer.
  std::wstring line = widen(windows_command_line(argv));
  const std::wstring folder = workdir.empty() ? std::wstring() : wide_path(workdir);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    error = "起動できません（" + argv[0] + "）: " + windows_message(GetLastError());
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  return Handle(info.hProcess);
}

std::optional<DWORD> wait_child(const Handle& process, std::chrono::milliseconds limit) {
  // No value means still running or a failed wait. Waiting first also keeps a real exit code of
  // 259 apart from STILL_ACTIVE.
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return code;
}

}  // namespace quarvel::platform

// Starting programs on Windows. Opening files and folders through the desktop, showing them in
// Explorer and the clipboard come with the desktop side of the Windows build; until then they say
// so instead of pretending.
#include "platform/shell.h"

#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/windows/spawn.h"

namespace quarvel::platform {

std::string shell_open(const std::string&) { return NOT_YET_ON_WINDOWS; }

std::string open_uri(const std::string&) { return NOT_YET_ON_WINDOWS; }

std::string start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  const std::optional<Handle> process = spawn(argv, "", error);
  if (!process) return error;
  if (const std::optional<DWORD> code = wait_child(*process, GRACE); code && *code != 0) {
    return program + " が、すぐに終わりました（終了コード " + std::to_string(*code) + "）";
  }
  return {};
}

std::string start_program_in(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workdir) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  return spawn(argv, workdir, error) ? std::string() : error;
}

std::string show_in_file_manager(const std::string&, bool) { return NOT_YET_ON_WINDOWS; }

std::optional<std::string> copy_with_clipboard_tool(const std::string&) { return std::string(NOT_YET_ON_WINDOWS); }

std::string open_with_file_manager(const std::string&) { return NOT_YET_ON_WINDOWS; }

}  // namespace quarvel::platform

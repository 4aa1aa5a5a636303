// Starting programs and the clipboard on Windows. Opening files and folders through the desktop and
// showing them in Explorer come with the desktop side of the Windows build; until then they say so
// instead of pretending.
#include "platform/shell.h"

#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/windows/spawn.h"

#include <chrono>
#include <cstring>
#include <thread>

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

// The system clipboard is always there on Windows, window or not: the text goes on it as Unicode
// text, and stays after the call because the clipboard owns its copy.
std::optional<std::string> copy_with_clipboard_tool(const std::string& text) {
  const std::wstring wide = widen(text);
  // A clipboard without an owner window refuses data, so a message-only window owns it for the call.
  const HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!owner) return "コピーできません: " + windows_message(GetLastError());
  // Another program may hold the clipboard for a moment: a few tries over about half a second.
  bool opened = false;
  for (int attempt = 0; attempt < 10 && !(opened = OpenClipboard(owner)); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string error;
  if (!opened) {
    error = "コピーできません: ほかのプログラムがクリップボードを使っています";
  } else {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    void* place = memory ? GlobalLock(memory) : nullptr;
    if (!place) {
      error = "コピーできません: " + windows_message(GetLastError());
    } else {
      std::memcpy(place, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
      GlobalUnlock(memory);
      if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, memory)) {
        error = "コピーできません: " + windows_message(GetLastError());
      } else {
        memory = nullptr;  // the clipboard's now
      }
    }
    if (memory) GlobalFree(memory);
    CloseClipboard();
  }
  DestroyWindow(owner);
  return error;
}

std::string open_with_file_manager(const std::string&) { return NOT_YET_ON_WINDOWS; }

}  // namespace quarvel::platform

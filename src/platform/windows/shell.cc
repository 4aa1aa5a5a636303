// Handing files to other programs on Windows: the shell's own opening call, Explorer, programs
// started by argument vector, and the clipboard.
#include "platform/shell.h"

// clang-format off
#include "platform/windows/wide.h"
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include "platform/handoff.h"
#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/windows/com.h"
#include "platform/windows/shell_call.h"
#include "platform/windows/spawn.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace quarvel::platform {

namespace {

// How long the shell is given to answer before the call counts as on its way.
constexpr int SHELL_WAIT_SECONDS = 10;

}  // namespace

std::string shell_open(const std::string& path) {
  const std::string folder = path_text(os_path(path).parent_path().string());
  const ShellCall call = shell_call("open", path, folder, SHELL_WAIT_SECONDS);
  // Still busy after the wait: the program is on its way.
  if (!call.code || *call.code > 32) return {};
  return shell_failure(path, *call.code);
}

std::string open_uri(const std::string& uri) {
  const ShellCall call = shell_call("open", uri, "", SHELL_WAIT_SECONDS);
  if (!call.code || *call.code > 32) return {};
  if (*call.code == SE_ERR_NOASSOC || *call.code == SE_ERR_ASSOCINCOMPLETE) {
    return "この種類のアドレスを開くプログラムが決まっていません: " + uri;
  }
  return "開けませんでした（ShellExecute=" + std::to_string(*call.code) + "）: " + uri;
}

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

// Notepad from the system folder, so that no program of the same name elsewhere on the search path
// is started in its place.
std::optional<std::string> system_text_editor() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    const std::wstring notepad = std::wstring(folder, length) + L"\\notepad.exe";
    if (GetFileAttributesW(notepad.c_str()) != INVALID_FILE_ATTRIBUTES) return narrow(notepad);
  }
  return std::nullopt;
}

std::string show_in_file_manager(const std::string& path, bool is_folder) {
  if (is_folder) {
    const ShellCall call = shell_call("explore", path, "", SHELL_WAIT_SECONDS);
    if (!call.code || *call.code > 32) return {};
    return "エクスプローラーで開けませんでした（ShellExecute=" + std::to_string(*call.code) + "）: " + path;
  }
  // A file is shown selected in its folder. Asked on a short-lived thread in an apartment of its
  // own, like the opening call, so that a hanging Explorer cannot hold the caller.
  auto answer = std::make_shared<Handoff<HRESULT>>();
  std::thread([answer, wide = widen(path)] {
    const ComApartment apartment;
    PIDLIST_ABSOLUTE item = nullptr;
    HRESULT result = SHParseDisplayName(wide.c_str(), nullptr, &item, 0, nullptr);
    if (SUCCEEDED(result)) result = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    if (item) CoTaskMemFree(item);
    answer->give(result);
  }).detach();
  const std::optional<HRESULT> result = answer->take(std::chrono::seconds(SHELL_WAIT_SECONDS));
  if (!result || SUCCEEDED(*result)) return {};
  return "エクスプローラーで表示できませんでした（" + windows_message(static_cast<DWORD>(*result)) + "）: " + path;
}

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

// Explorer opens a file given on its command line with the file's program, or asks the user for one.
// Its exit code says nothing (it ends with 1 when all went well), so it is not looked at.
std::string open_with_file_manager(const std::string& path) { return start_program_in("explorer.exe", {path}, ""); }

}  // namespace quarvel::platform

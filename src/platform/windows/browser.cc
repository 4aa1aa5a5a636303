// The page in a browser on Windows: an application window of Microsoft Edge (`--app`) with a
// profile folder of the program's own, else the default browser through the shell. Edge is found
// where its setup registers it (App Paths, for this user or the machine), else in its usual folders.
#include "platform/browser.h"

// clang-format off
#include "platform/windows/wide.h"
#include <shlobj.h>
#include <knownfolders.h>
// clang-format on

#include <vector>

#include "platform/shell.h"

namespace quarvel::platform {
namespace {

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> edge_program() {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::vector<wchar_t> value(2048);
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) == ERROR_SUCCESS) {
      std::wstring path(value.data());
      // The value may be written in quotes.
      if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
      if (is_file(path)) return path;
    }
  }
  for (const KNOWNFOLDERID& id : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles}) {
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) {
      const std::wstring path = std::wstring(folder) + L"\\Microsoft\\Edge\\Application\\msedge.exe";
      CoTaskMemFree(folder);
      if (is_file(path)) return path;
    }
  }
  return std::nullopt;
}

struct TitleSearch {
  std::wstring prefix;
  HWND found = nullptr;
};

BOOL CALLBACK match_title(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<TitleSearch*>(param);
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t title[512];
  const int length = GetWindowTextW(window, title, 512);
  if (length <= 0 || std::wstring_view(title, length).substr(0, search->prefix.size()) != search->prefix) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

HWND visible_window_titled(std::wstring_view prefix) {
  TitleSearch search{std::wstring(prefix)};
  if (search.prefix.empty()) return nullptr;
  EnumWindows(match_title, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool has_web_view() { return false; }

BrowserOpened open_browser_window(const BrowserWindowSpec& spec) {
  if (const std::optional<std::wstring> edge = edge_program()) {
    std::vector<std::string> args{"--app=" + spec.url, "--user-data-dir=" + narrow(spec.profile.wstring()),
                                  "--no-first-run", "--no-default-browser-check",
                                  "--window-size=" + std::to_string(spec.width) + "," + std::to_string(spec.height)};
    if (spec.x && spec.y) args.push_back("--window-position=" + std::to_string(*spec.x) + "," + std::to_string(*spec.y));
    const std::string error = start_program(narrow(*edge), args);
    if (error.empty()) return {"", true};
    // An Edge that cannot start leaves the default browser to try.
  }
  return {open_uri(spec.url), false};
}

bool raise_window_titled(const std::string& title_prefix) {
  const HWND found = visible_window_titled(widen(title_prefix));
  if (!found) return false;
  if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
  SetForegroundWindow(found);
  return true;
}

}  // namespace quarvel::platform

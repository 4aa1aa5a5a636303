// A stand-in for the browser in the page-window tests: registered where Edge is looked for, it
// adds the command line it was started with as one line to opened.txt beside itself, and ends.
#include <windows.h>

#include <string>

int main() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring record(self, length);
  record = record.substr(0, record.find_last_of(L"\\/") + 1) + L"opened.txt";
  const wchar_t* line = GetCommandLineW();
  const int need = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(need > 0 ? need - 1 : 0, '\0');
  if (need > 1) WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), need, nullptr, nullptr);
  text += '\n';
  // One write of the whole line at the end of the file, so a reader never sees half of it.
  HANDLE file = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok ? 0 : 4;
}

// A stand-in for the user's program in the opening tests: registered for a test file type, it
// adds the path it was given as one line to the file named first.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  const int need = WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, nullptr, 0, nullptr, nullptr);
  std::string text(need > 0 ? need - 1 : 0, '\0');
  if (need > 1) WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, text.data(), need, nullptr, nullptr);
  text += '\n';
  // One write of the whole line at the end of the file, so a reader never sees half of it.
  HANDLE file = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok) return 4;
  LocalFree(argv);
  return 0;
}

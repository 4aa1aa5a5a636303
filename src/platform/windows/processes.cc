#include "platform/processes.h"

#include <optional>
#include <utility>

#include "platform/windows/wide.h"

// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

namespace quarvel::platform {
namespace {

// The volume and file index of a file, which name the very file whatever path reaches it.
std::optional<std::pair<DWORD, ULONGLONG>> identity(const std::wstring& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return std::pair{info.dwVolumeSerialNumber, (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

bool program_running(const std::filesystem::path& program) {
  const auto want = identity(wide_path(narrow(program.wstring())));
  if (!want) return false;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // Processes of other users cannot be looked into and are passed over.
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process.ok()) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    if (identity(image) == want) return true;
  }
  return false;
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.ok()) return false;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::int64_t peak_memory_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1024);
}

void lower_thread_priority() {
  // A failure leaves the thread as it was, which costs only speed elsewhere.
  (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace quarvel::platform

#include "platform/module.h"

#include <mutex>
#include <system_error>

#include "common/failure.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

// Made on first use: tests set it while their own globals are made.
struct FolderOverride {
  std::mutex mu;
  std::filesystem::path folder;  // Guarded by mu.
};

FolderOverride& folder_override() {
  static FolderOverride o;
  return o;
}

}  // namespace

std::filesystem::path module_path(const std::string& name) {
  {
    FolderOverride& o = folder_override();
    std::lock_guard lock(o.mu);
    if (!o.folder.empty()) return o.folder / os_path(name + ".dll");
  }
  return data_folder_beside(executable_path().parent_path()) / os_path(name + ".dll");
}

std::string module_version_text(const std::filesystem::path& file) {
  return "プログラムの部品 " + narrow(file.wstring()) + " が壊れているか、版が違います。インストールし直してください";
}

void* module_entry(const std::filesystem::path& file, const std::string& entry) {
  const std::string shown = narrow(file.wstring());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw Failure("ModuleError", "プログラムの部品 " + shown + " が見つかりません。インストールし直してください");
  }
  // The module's own folder is searched for the libraries it needs, not the current folder.
  // The system wants a full path to search the module's own folder for what it needs.
  std::filesystem::path native = std::filesystem::absolute(file, ec);
  if (ec) native = file;
  native.make_preferred();
  HMODULE module = LoadLibraryExW(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    throw Failure("ModuleError", "プログラムの部品 " + shown + " を読み込めません。インストールし直してください",
                  windows_message(GetLastError()));
  }
  FARPROC address = GetProcAddress(module, entry.c_str());
  if (!address) {
    // The module stays loaded as every loaded module does.
    throw Failure("ModuleError", module_version_text(file), "no " + entry);
  }
  return reinterpret_cast<void*>(address);
}

namespace test_hooks {
void set_module_folder(const std::filesystem::path& folder) {
  FolderOverride& o = folder_override();
  std::lock_guard lock(o.mu);
  o.folder = folder;
}
}  // namespace test_hooks

}  // namespace quarvel::platform

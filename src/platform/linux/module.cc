#include "platform/module.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "common/failure.h"
#include "platform/paths.h"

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
    if (!o.folder.empty()) return o.folder / (name + ".so");
  }
  return data_folder_beside(executable_path().parent_path()) / (name + ".so");
}

std::string module_version_text(const std::filesystem::path& file) {
  return "プログラムの部品 " + file.string() + " が壊れているか、版が違います。インストールし直してください";
}

void* module_entry(const std::filesystem::path& file, const std::string& entry) {
  const std::string shown = file.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw Failure("ModuleError", "プログラムの部品 " + shown + " が見つかりません。インストールし直してください");
  }
  // dlerror() reports the last failure of any thread's loader call: one loader call at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = dlerror();
    throw Failure("ModuleError", "プログラムの部品 " + shown + " を読み込めません。インストールし直してください",
                  reason ? reason : "");
  }
  dlerror();
  void* address = dlsym(module, entry.c_str());
  if (!address) {
    // The module stays loaded as every loaded module does: libraries it pulled in may have set
    // themselves up already and cannot be unloaded cleanly.
    const char* found = dlerror();
    throw Failure("ModuleError", module_version_text(file), found ? found : "no " + entry);
  }
  return address;
}

namespace test_hooks {
void set_module_folder(const std::filesystem::path& folder) {
  FolderOverride& o = folder_override();
  std::lock_guard lock(o.mu);
  o.folder = folder;
}
}  // namespace test_hooks

}  // namespace quarvel::platform

// Where modules are looked for, the same on every system; loading them is the system's own.
#include "platform/module.h"

#include <mutex>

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
  const std::filesystem::path file = os_path(name + std::string(MODULE_SUFFIX));
  {
    FolderOverride& o = folder_override();
    std::lock_guard lock(o.mu);
    if (!o.folder.empty()) return o.folder / file;
  }
  return data_folder_beside(executable_path().parent_path()) / file;
}

std::string module_version_text(const std::filesystem::path& file) {
  return "プログラムの部品 " + path_text(file.string()) + " が壊れているか、版が違います。インストールし直してください";
}

namespace test_hooks {
void set_module_folder(const std::filesystem::path& folder) {
  FolderOverride& o = folder_override();
  std::lock_guard lock(o.mu);
  o.folder = folder;
}
}  // namespace test_hooks

}  // namespace quarvel::platform

#include "platform/module.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "common/failure.h"
#include "platform/paths.h"

namespace quarvel::platform {

const std::string_view MODULE_SUFFIX = ".so";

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

}  // namespace quarvel::platform

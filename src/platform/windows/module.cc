#include "platform/module.h"

#include <mutex>
#include <system_error>

#include "common/failure.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {
const std::string_view MODULE_SUFFIX = ".dll";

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

}  // namespace quarvel::platform

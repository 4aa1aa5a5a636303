// Parts of the program kept in files of their own beside the executable and loaded only when
// first needed, so that a run that never needs them never pays for the libraries they pull in.
// OS-neutral contract; the implementation for each system lives in its own folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quarvel::platform {

// The file of the module `name` (without the system's prefix and suffix): in `_internal` beside
// the executable, or beside the executable itself when there is no `_internal`. Shipped code goes
// with the executable, so QUARVEL_HOME does not move it.
std::filesystem::path module_path(const std::string& name);

// What the system's module files end with (".so", ".dll").
extern const std::string_view MODULE_SUFFIX;

// Loads the module `file` (once; later calls share it, and it stays until the process ends) and
// returns the address of its C function `entry`. Throws a Failure ("ModuleError") naming the file
// when it is missing, cannot be loaded or lacks the entry; the system's reason goes to detail().
void* module_entry(const std::filesystem::path& file, const std::string& entry);

// The text of a module that loads but gives a table of another version than the program's.
std::string module_version_text(const std::filesystem::path& file);

// The table of the module `name`: its C function `entry` returns a pointer to a `Table`, whose
// first member `abi` must equal `abi`. Loaded on the first call and kept; a failed load throws
// the ModuleError of module_entry (or of a foreign version), and a later call tries again.
template <class Table>
const Table& module_table(const std::string& name, const char* entry, int abi) {
  static std::mutex mu;
  static const Table* loaded = nullptr;
  std::lock_guard lock(mu);
  if (loaded) return *loaded;
  const std::filesystem::path file = module_path(name);
  using Entry = const Table* (*)();
  const Table* table = reinterpret_cast<Entry>(module_entry(file, entry))();
  if (!table || table->abi != abi) {
    throw Failure("ModuleError", module_version_text(file),
                  name + " ABI " + std::to_string(table ? table->abi : 0) + ", expected " + std::to_string(abi));
  }
  loaded = table;
  return *loaded;
}

namespace test_hooks {
// The folder modules are taken from instead of the executable's (tests only; empty: the normal
// place). Test programs are built away from the program's folder.
void set_module_folder(const std::filesystem::path& folder);
}  // namespace test_hooks

}  // namespace quarvel::platform

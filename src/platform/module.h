// Parts of the program kept in files of their own beside the executable and loaded only when
// first needed, so that a run that never needs them never pays for the libraries they pull in.
// OS-neutral contract; the implementation for each system lives in its own folder.
#pragma once

#include <filesystem>
#include <string>

namespace quarvel::platform {

// The file of the module `name` (without the system's prefix and suffix): in `_internal` beside
// the executable, or beside the executable itself when there is no `_internal`. Shipped code goes
// with the executable, so QUARVEL_HOME does not move it.
std::filesystem::path module_path(const std::string& name);

// Loads the module `file` (once; later calls share it, and it stays until the process ends) and
// returns the address of its C function `entry`. Throws a Failure ("ModuleError") naming the file
// when it is missing, cannot be loaded or lacks the entry; the system's reason goes to detail().
void* module_entry(const std::filesystem::path& file, const std::string& entry);

}  // namespace quarvel::platform

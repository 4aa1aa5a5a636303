// One instance per program folder on Windows: a named mutex in the session, named after the
// program and its folder, so two installed copies run side by side. The window that a later start
// would bring to the front does not exist in this build yet, so a later start learns that another
// instance runs and starts normally.
#include "platform/instance.h"

#include <cstdio>

#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace quarvel::platform {

struct InstanceLock::Listener {
  HANDLE mutex = nullptr;
};

InstanceLock::InstanceLock(const std::string& name, std::function<bool()>) {
  const std::string key = path_key(normalize_path(narrow(program_folder().wstring())));
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(hash));
  // Backslashes are not allowed in a mutex's name after its namespace.
  std::string safe = name;
  for (char& c : safe) {
    if (c == '\\') c = '_';
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, widen("Local\\" + safe + suffix).c_str());
  if (!mutex) return;  // no lock to be had: start normally
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    outcome_ = Outcome::NoWindow;
    return;
  }
  listener_ = std::make_shared<Listener>();
  listener_->mutex = mutex;
}

InstanceLock::~InstanceLock() {
  if (listener_ && listener_->mutex) CloseHandle(listener_->mutex);
}

}  // namespace quarvel::platform

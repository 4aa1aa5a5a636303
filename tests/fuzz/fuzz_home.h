// A private program folder for one fuzzing process: created on first use, named by QUARVEL_HOME
// so that settings, log and stores never touch anything else, and removed when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"

namespace quarvel::fuzz {

inline const std::filesystem::path& fuzz_home() {
  static const std::filesystem::path home = [] {
    const std::filesystem::path folder = platform::new_private_temp_folder("kelmora-fuzz");
    if (folder.empty()) abort();
    platform::set_env_value("QUARVEL_HOME", folder.string());
    return folder;
  }();
  static const bool cleanup = [] {
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    return true;
  }();
  (void)cleanup;
  return home;
}

}  // namespace quarvel::fuzz

// A private program folder for one fuzzing process: created on first use, named by QUARVEL_HOME
// so that settings, log and stores never touch anything else, and removed when the process exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quarvel::fuzz {

inline const std::filesystem::path& fuzz_home() {
  static const std::filesystem::path home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmora-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    setenv("QUARVEL_HOME", pattern.c_str(), 1);
    return std::filesystem::path(pattern);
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

// A scratch world for the setup program's tests: a payload shaped like the built search tool, an
// install folder, and a home folder of its own so that shortcuts land in the scratch folder too.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/engine.h"

namespace quarvel::installer::testing {

class SetupWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path payload() const { return root_ / "data" / "payload"; }
  std::filesystem::path target() const { return root_ / "install" / "Kelmora"; }
  std::filesystem::path desktop() const { return root_ / "home" / "Desktop"; }
  std::filesystem::path applications() const { return root_ / "home" / ".local" / "share" / "applications"; }
  std::filesystem::path autostart() const { return root_ / "home" / ".config" / "autostart"; }

  // Writes a payload file (relative to the payload folder).
  void ship(const std::filesystem::path& relative, std::string_view bytes);

  // Runs the install and returns what it said, line by line.
  std::vector<std::string> install(const Options& opts = {});
  std::vector<std::string> uninstall(bool remove_data = false);

  // Starts the program file `program` (sleeping) and returns its process id; stop() ends it.
  pid_t start(const std::filesystem::path& program);
  void stop(pid_t pid);

 private:
  std::filesystem::path root_;
  std::vector<pid_t> started_;
};

// Whether `lines` holds `line` exactly.
bool said(const std::vector<std::string>& lines, const std::string& line);

}  // namespace quarvel::installer::testing

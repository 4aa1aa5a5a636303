// A temporary program folder for one test: QUARVEL_HOME points at a fresh folder that is removed
// afterwards, so settings, log and index of the test never touch anything else.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::testutil {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& home() const { return home_; }
  // Writes `bytes` to home()/relative, creating folders. A relative path given as text is path
  // text (UTF-8), which a std::filesystem::path made from a plain string is not on Windows.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes);
  std::filesystem::path write(const std::string& relative, std::string_view bytes);
  std::filesystem::path write(const char* relative, std::string_view bytes) { return write(std::string(relative), bytes); }
  // Writes quarvel.ini with `text` exactly as given.
  void write_ini(std::string_view text) { write("quarvel.ini", text); }
  std::string read(const std::filesystem::path& relative) const;
  std::string read(const std::string& relative) const;
  std::string read(const char* relative) const { return read(std::string(relative)); }
  // The log written so far ("" when none).
  std::string log_text() const;

 private:
  std::filesystem::path home_;
};

// The bytes of a file.
std::string read_file(const std::filesystem::path& path);
// Sets the modification time of `file` to `seconds` since 1970; its access time stays.
void set_mtime(const std::filesystem::path& file, double seconds);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The bytes of a file that another process is about to write whole (written aside and renamed):
// waits up to a minute for it to appear.
std::string wait_for_file(const std::filesystem::path& path);

}  // namespace quarvel::testutil

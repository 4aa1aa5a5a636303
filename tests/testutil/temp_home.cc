#include "testutil/temp_home.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarvel::testutil {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void TempHome::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelmora-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  home_ = pattern;
  setenv("QUARVEL_HOME", home_.c_str(), 1);
}

void TempHome::TearDown() {
  unsetenv("QUARVEL_HOME");
  std::error_code ec;
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(home_, ec);
}

std::filesystem::path TempHome::write(const std::filesystem::path& relative,
                                      std::string_view bytes) {
  std::filesystem::path p = home_ / relative;
  write_file(p, bytes);
  return p;
}

std::string TempHome::read(const std::filesystem::path& relative) const {
  return read_file(home_ / relative);
}

std::string wait_for_file(const std::filesystem::path& path) {
  // Generous: on a loaded machine starting a program can take seconds.
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_file(path);
}

std::string TempHome::log_text() const { return read_file(home_ / "quarvel.log"); }

}  // namespace quarvel::testutil

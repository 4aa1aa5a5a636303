/*
 * Gives each test its own program folder and the means to read and write files in it. SetUp
 * creates the folder and points QUARVEL_HOME at it; TearDown clears the variable and removes the
 * folder. The variable belongs to the whole process, so tests built on this cannot run side by
 * side in threads of one process.
 */
#include "testutil/temp_home.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"

namespace quarvel::testutil {

void set_mtime(const std::filesystem::path& file, double seconds) {
  using namespace std::chrono;
  // Goes through system time because the epoch of file_clock differs between platforms; 1.5
  // seconds becomes 1,500,000,000 ns.
  const sys_time<nanoseconds> when{duration_cast<nanoseconds>(duration<double>(seconds))};
  std::filesystem::last_write_time(file, file_clock::from_sys(when));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps "\n" and "\r\n" as given on Windows too, which tests comparing exact bytes
  // rely on.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void TempHome::SetUp() {
  home_ = platform::new_private_temp_folder("kelmora-test");
  // Stops before QUARVEL_HOME is set, and a fatal failure here keeps the test body from running.
  ASSERT_FALSE(home_.empty()) << "no temporary folder: errno " << errno;
  platform::set_env_value("QUARVEL_HOME", home_.string());
}

void TempHome::TearDown() {
  platform::set_env_value("QUARVEL_HOME", std::nullopt);
  std::error_code ec;
  // A test may have taken rights away from the folder, and without them its contents could not be
  // removed. Errors go to ec, so cleaning up does not throw.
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

std::filesystem::path TempHome::write(const std::string& relative, std::string_view bytes) {
  return write(platform::os_path(relative), bytes);
}

std::string TempHome::read(const std::string& relative) const { return read(platform::os_path(relative)); }

std::string TempHome::read(const std::filesystem::path& relative) const {
  return read_file(home_ / relative);
}

// When the time runs out (3000 rounds of 20 ms) the result is "", the same as for an empty file,
// so the caller must check the text.
std::string wait_for_file(const std::filesystem::path& path) {
  // Generous: on a loaded machine starting a program can take seconds.
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_file(path);
}

std::string TempHome::log_text() const { return read_file(home_ / "quarvel.log"); }

}  // namespace quarvel::testutil

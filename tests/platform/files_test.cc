/*
 * Checks the file operations that must hold up against other threads, existing names and links.
 * Replacing a file is checked for whole contents, kept permissions and no leftovers; appending,
 * for lines that do not mix. The operations report failure in different ways:
 * write_file_atomically() and private_temp_folder() throw a Failure, rename_no_replace() returns
 * an errno value, and append_to_file() and write_private_file() return false.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <thread>
#include <vector>

#include "common/failure.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

using Files = testutil::TempHome;

TEST_F(Files, AtomicWriteReplacesAndKeepsPermissions) {
  auto target = write("a.ini", "old");
  // A mode unlike the usual one for a new file, so it shows whether the replacement took over the
  // old permissions.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  write_file_atomically(target, "new text");
  EXPECT_EQ(read("a.ini"), "new text");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(Files, AtomicWriteIntoAMissingFolderFailsWithFileError) {
  try {
    write_file_atomically(home() / "missing" / "a.ini", "x");
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "FileError");
    EXPECT_NE(std::string(e.what()).find("見つかりません"), std::string::npos);
  }
}

TEST_F(Files, ConcurrentReadersSeeOldOrNewNeverHalf) {
  // Different letters and lengths, so a mixed or cut-off text equals neither of the two.
  const std::string a(200000, 'a'), b(300000, 'b');
  auto target = write("f.txt", a);
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  // Only counts what it sees; the result is checked after the join. Without the stop flag set
  // first, the join would never return.
  std::thread reader([&] {
    while (!stop) {
      std::string seen = testutil::read_file(target);
      if (seen != a && seen != b) ++torn;
    }
  });
  // Starts with b because the file already holds a, so each write really changes the contents.
  for (int i = 0; i < 200; ++i) write_file_atomically(target, i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(Files, AppendsFromManyThreadsStayWhole) {
  auto target = home() / "log.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string line(1000, static_cast<char>('a' + t));
      line += '\n';
      // ASSERT leaves only this lambda, so the other threads go on; the size check below then
      // shows the missing lines.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(append_to_file(target, line));
    });
  }
  for (auto& th : threads) th.join();
  std::string all = testutil::read_file(target);
  ASSERT_EQ(all.size(), 4u * 100 * 1001);
  // A line is 1000 equal letters and a line break, 1001 bytes in all. If two appends had mixed, a
  // block would hold different letters or be shifted.
  for (std::size_t i = 0; i < all.size(); i += 1001) {
    EXPECT_EQ(all.substr(i, 1000), std::string(1000, all[i]));
  }
  EXPECT_FALSE(append_to_file(home() / "no" / "such" / "folder.txt", "x"));
}

TEST_F(Files, RenameNeverReplacesAnExistingName) {
  auto from = write("a", "a");
  auto taken = write("b", "b");
  EXPECT_EQ(rename_no_replace(from, taken), EEXIST);
  EXPECT_EQ(testutil::read_file(taken), "b");
  EXPECT_EQ(rename_no_replace(from, home() / "c"), 0);
  EXPECT_EQ(testutil::read_file(home() / "c"), "a");
  // The first rename moved the file, so the source name no longer exists.
  EXPECT_EQ(rename_no_replace(from, home() / "d"), ENOENT);
}

TEST_F(Files, PrivateTempFolderIsTheUsersOwnOrRefused) {
  // Keeps the folder inside the test's home; the variable is unset again at the end because the
  // whole process shares it.
  platform::set_env_value("TMPDIR", home().string());
  const std::filesystem::path folder = private_temp_folder("kelmora-test");
  EXPECT_EQ(folder, home() / ("kelmora-test-" + std::to_string(getuid())));
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call accepts the folder the first one made, since its owner and mode still fit.
  EXPECT_EQ(private_temp_folder("kelmora-test"), folder);
  // A folder that others may write into, or a link someone put there, is not trusted.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_THROW(private_temp_folder("kelmora-test"), Failure);
  // The link leads to a real folder, so a check that followed it would see nothing wrong.
  std::filesystem::create_directory_symlink(home(), home() / ("kelmora-link-" + std::to_string(getuid())));
  EXPECT_THROW(private_temp_folder("kelmora-link"), Failure);
  platform::set_env_value("TMPDIR", std::nullopt);
}

TEST_F(Files, PrivateWritesAreTheOwnersAndNeverFollowALink) {
  const auto mine = home() / "copy.txt";
  ASSERT_TRUE(write_private_file(mine, "first"));
  // A file that is already there is overwritten; what gets refused below is the link, not the
  // existing name.
  ASSERT_TRUE(write_private_file(mine, "second"));
  EXPECT_EQ(read("copy.txt"), "second");
  struct stat st {};
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto target = write("elsewhere.txt", "untouched");
  std::filesystem::create_symlink(target, home() / "link.txt");
  EXPECT_FALSE(write_private_file(home() / "link.txt", "through the link"));
  EXPECT_EQ(read("elsewhere.txt"), "untouched");
  EXPECT_FALSE(write_private_file(home() / "no-folder" / "x.txt", "x"));
}

TEST_F(Files, ExecutableFilesAreToldByTheirPermissions) {
  const auto tool = write("tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
  const auto doc = write("doc.sh", "echo\n");
  ASSERT_EQ(chmod(doc.c_str(), 0644), 0);
  // The link's name suggests a document while its target is a program; the target's permissions
  // decide.
  std::filesystem::create_symlink(tool, home() / "report.pdf");
  EXPECT_TRUE(is_executable_file(tool));
  EXPECT_TRUE(is_executable_file(home() / "report.pdf")) << "a link counts as what it leads to";
  EXPECT_FALSE(is_executable_file(doc)) << "the name alone is not this check's business";
  EXPECT_FALSE(is_executable_file(home())) << "a folder is no program";
  EXPECT_FALSE(is_executable_file(home() / "missing"));
}

}  // namespace
}  // namespace quarvel::platform

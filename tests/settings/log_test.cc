/*
 * Writes log entries into a temporary home folder and reads the files back. The tests cover the
 * form of an entry, the cutting of long texts, the change to a new file once the log is full, and
 * the promise that log() does not throw when it cannot write. log_entry and cut_for_log are also
 * called directly, where a fixed time or limit gives an exact result.
 */
#include "settings/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::settings {
namespace {

using Log = testutil::TempHome;

TEST_F(Log, EntriesCarryLocalTimeAndCrLf) {
  log("[index] first  \n");
  log("[search] second");
  std::string text = log_text();
  std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[index\] first\r\n)"
                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[search\] second\r\n)");
  // regex_match must cover the whole text, so an additional line or a trailing blank left after
  // first would fail.
  EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST(LogEntry, MultiLineMessagesContinueWithoutTime) {
  // Entries show local time; the zone is fixed so that second 0.5 reads as midnight of 1970-01-01.
  platform::set_env_value("TZ", "UTC");
  tzset();
  EXPECT_EQ(log_entry("report\nline two\r\nline three\n\n", 0.5),
            "1970-01-01 00:00:00 report\r\nline two\r\nline three\r\n");
  EXPECT_EQ(log_entry("  keeps leading blanks", 86400), "1970-01-02 00:00:00   keeps leading blanks\r\n");
}

TEST_F(Log, NeverFailsWhenTheLogCannotBeWritten) {
  // A folder where the log file should be cannot be opened for appending, not even by root.
  std::filesystem::create_directory(home() / "quarvel.log");
  EXPECT_NO_THROW(log("[ini] nowhere to go"));
  EXPECT_TRUE(std::filesystem::is_directory(home() / "quarvel.log"));
  platform::set_env_value("QUARVEL_HOME", (home() / "missing").string());
  EXPECT_NO_THROW(log("[ini] nowhere at all"));
  EXPECT_FALSE(std::filesystem::exists(home() / "missing"));
}

TEST(CutForLog, KeepsTheHeadAndSaysHowLongTheTextWas) {
  EXPECT_EQ(cut_for_log("短い"), "短い");
  EXPECT_EQ(cut_for_log(std::string(200, 'a')), std::string(200, 'a'));
  // The limit counts characters, not bytes: 3 of 5 are kept, which is 9 of 15 UTF-8 bytes.
  EXPECT_EQ(cut_for_log("日本語の文", 3), "日本語…（全 5 文字）");
}

TEST_F(Log, AHugeMessageIsCut) {
  log("[js] " + std::string(1000000, 'j'));
  EXPECT_LT(log_text().size(), LOG_ENTRY_CHARS + 100);
}

TEST_F(Log, AFullLogBecomesTheOlderOneAndANewLogBegins) {
  const std::string entry = "[search] " + std::string(1000, 'q');
  std::uintmax_t written = 0;
  while (written < LOG_ROTATE_BYTES) {
    log(entry);
    // 22 bytes are 20 for the time and its blank plus 2 for CRLF. The entry that reaches the limit
    // stays in the current log; the next call moves the file.
    written += entry.size() + 22;
  }
  EXPECT_FALSE(std::filesystem::exists(old_log_path()));
  log("[search] after");
  log("[search] next");
  ASSERT_TRUE(std::filesystem::exists(old_log_path()));
  EXPECT_EQ(old_log_path(), home() / "quarvel.old.log");
  EXPECT_GE(std::filesystem::file_size(old_log_path()), LOG_ROTATE_BYTES);
  std::string text = log_text();
  EXPECT_NE(text.find("[search] after\r\n"), std::string::npos);
  EXPECT_NE(text.find("[search] next\r\n"), std::string::npos);
  EXPECT_LT(text.size(), 100u);
  // Only one older log is kept: the next rotation replaces it.
  const std::string big(LOG_ROTATE_BYTES, 'x');
  write("quarvel.log", big);
  log("[search] third");
  EXPECT_EQ(std::filesystem::file_size(old_log_path()), big.size());
  EXPECT_TRUE(log_text().ends_with("[search] third\r\n"));
}

}  // namespace
}  // namespace quarvel::settings

#include "settings/log.h"

#include <gtest/gtest.h>

#include <regex>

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
  EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST(LogEntry, MultiLineMessagesContinueWithoutTime) {
  setenv("TZ", "UTC", 1);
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
  setenv("QUARVEL_HOME", (home() / "missing").c_str(), 1);
  EXPECT_NO_THROW(log("[ini] nowhere at all"));
  EXPECT_FALSE(std::filesystem::exists(home() / "missing"));
}

}  // namespace
}  // namespace quarvel::settings

/*
 * Checks how single arguments are quoted for a Windows command line and how the quoted ones are
 * joined, so that a program splitting the line gets the same arguments back.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Expected lines as Python's subprocess.list2cmdline writes them, an independent implementation of
// the same splitting rules.
TEST(WindowsCommandLine, QuotesEachArgumentSoItSplitsBackUnchanged) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Backslashes are doubled only before a quote: two and a quote become five and a quote, and a
  // trailing one is doubled only when a closing quote follows. An empty argument needs quotes or
  // it would vanish.
  const Case cases[] = {
      {"plain", "plain"},
      {"with blank", "\"with blank\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\there\""},
      {"100%", "100%"},
      {"%PATH%", "%PATH%"},
      {"a^b", "a^b"},
      {"x&y", "x&y"},
      {"日本語 ファイル.txt", "\"日本語 ファイル.txt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
  }
}

TEST(WindowsCommandLine, JoinsQuotedArgumentsWithOneBlank) {
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\Kelmora\\quarvel.exe", "search", "a b", ""}),
            "\"C:\\Program Files\\Kelmora\\quarvel.exe\" search \"a b\" \"\"");
}

}  // namespace
}  // namespace quarvel

/*
 * Checks the character budget that stops an extraction by throwing Enough, the per-thread mark
 * that tells a text was cut, and the note shown for a cut file. The mark outlives the Budget that
 * set it, so tests that expect it unset call clear_cut() first.
 */
#include "extract/budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarvel::extract {
namespace {

TEST(Budget, SignalsEnoughWhenTheCountReachesTheLimit) {
  clear_cut();
  Budget b(10);
  // Each add() costs its characters plus one. The count is raised before the check, so n() is 11
  // after the throw, past the limit of 10.
  b.add("abcd");  // 5
  EXPECT_FALSE(cut_hit());
  EXPECT_THROW(b.add("efghi"), Enough);  // 5 + 6 = 11
  EXPECT_EQ(b.n(), 11);
  EXPECT_TRUE(cut_hit());
}

TEST(Budget, CountsCharactersNotBytes) {
  Budget b(8);
  b.add("日本語");  // 4
  EXPECT_NO_THROW(b.add("漢"));  // 6
  // Reaching the limit exactly is already enough.
  EXPECT_THROW(b.add("字"), Enough);  // 8
}

TEST(Budget, ZeroMeansNoLimit) {
  clear_cut();
  Budget b(0);
  for (int i = 0; i < 1000; ++i) b.add(std::string(1000, 'x'));
  EXPECT_EQ(b.n(), 1001000);
  EXPECT_FALSE(cut_hit());
}

TEST(CutMark, IsPerThread) {
  clear_cut();
  std::thread([] {
    mark_cut();
    EXPECT_TRUE(cut_hit());
  }).join();
  EXPECT_FALSE(cut_hit());
}

TEST(PartialNote, FormatsBudgetAndSize) {
  settings::Settings cfg;
  struct Case {
    std::int64_t max_chars, size;
    std::string note;
  };
  // Sizes below 1048576 are shown in whole KB, rounded down but at least 1: 1048575 / 1024 gives
  // 1023.
  const Case cases[] = {
      {200000, 3355443, "長いので先頭 約200,000 文字だけ索引にしました（ファイルは 3.2 MB。ini の max_chars）"},
      {200000, 500, "長いので先頭 約200,000 文字だけ索引にしました（ファイルは 1 KB。ini の max_chars）"},
      {200000, 1048576, "長いので先頭 約200,000 文字だけ索引にしました（ファイルは 1.0 MB。ini の max_chars）"},
      {200000, 1048575, "長いので先頭 約200,000 文字だけ索引にしました（ファイルは 1023 KB。ini の max_chars）"},
      {10000, 0, "長いので先頭 約10,000 文字だけ索引にしました（ファイルは 1 KB。ini の max_chars）"},
      {1234567, 2048, "長いので先頭 約1,234,567 文字だけ索引にしました（ファイルは 2 KB。ini の max_chars）"},
  };
  for (const Case& c : cases) {
    cfg.max_chars = c.max_chars;
    EXPECT_EQ(partial_note(cfg, c.size), c.note);
  }
}

}  // namespace
}  // namespace quarvel::extract

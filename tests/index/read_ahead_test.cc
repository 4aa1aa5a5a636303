#include "index/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarvel::index {
namespace {

ReadFile text(std::size_t i, std::size_t size = 1) { return {"ok", "", std::string(size, static_cast<char>('a' + i % 26))}; }

TEST(ReadAhead, GivesEveryResultInOrderAndThenNothing) {
  std::atomic<bool> stop = false;
  std::vector<std::size_t> asked;
  ReadAhead ahead(50, [&](std::size_t i) { asked.push_back(i); return text(i, i); }, stop);
  for (std::size_t i = 0; i < 50; ++i) {
    std::optional<ReadFile> r = ahead.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, text(i, i).body);
  }
  EXPECT_FALSE(ahead.next());
  EXPECT_FALSE(ahead.next());
  std::vector<std::size_t> all(50);
  for (std::size_t i = 0; i < 50; ++i) all[i] = i;
  EXPECT_EQ(asked, all);  // each file read once, in the plan's order
}

// The reader never runs further ahead than its item and byte budgets, but a single result larger
// than the byte budget still passes.
TEST(ReadAhead, StaysWithinItsBudgets) {
  struct Case {
    std::size_t body_size, max_items, max_bytes, most_ahead;
  };
  const Case cases[] = {
      {10, 3, 1 << 20, 3},   // items bound
      {100, 50, 250, 3},     // bytes bound: the third result crosses 250
      {1000, 50, 10, 1},     // each result alone is over the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_size);
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> produced = 0;
    ReadAhead ahead(
        20, [&](std::size_t i) { ++produced; return text(i, c.body_size); }, stop, c.max_items, c.max_bytes);
    std::size_t most = 0;
    for (std::size_t taken = 0; taken < 20; ++taken) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // give the reader time to run ahead
      most = std::max(most, produced.load() - taken);
      ASSERT_TRUE(ahead.next());
    }
    EXPECT_EQ(most, c.most_ahead);
    EXPECT_FALSE(ahead.next());
  }
}

TEST(ReadAhead, AStopEndsReadingBeforeTheNextFile) {
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> produced = 0;
  ReadAhead ahead(100, [&](std::size_t i) {
    ++produced;
    if (i == 4) stop = true;  // asked while the fifth file is read
    return text(i);
  }, stop);
  std::size_t taken = 0;
  while (ahead.next()) ++taken;
  EXPECT_EQ(taken, 5u);
  EXPECT_EQ(produced.load(), 5u);
}

TEST(ReadAhead, AReadCutShortByAStopIsTheLastOne) {
  std::atomic<bool> stop = false;
  ReadAhead ahead(10, [&](std::size_t i) {
    ReadFile r = text(i);
    r.stopped = i == 2;
    return r;
  }, stop);
  ASSERT_TRUE(ahead.next());
  ASSERT_TRUE(ahead.next());
  std::optional<ReadFile> third = ahead.next();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->stopped);
  EXPECT_FALSE(ahead.next());
}

TEST(ReadAhead, WhatTheReaderThrowsComesAfterWhatItReadBefore) {
  std::atomic<bool> stop = false;
  ReadAhead ahead(10, [&](std::size_t i) {
    if (i == 3) throw std::runtime_error("disk gone");
    return text(i);
  }, stop);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ahead.next());
  EXPECT_THROW(ahead.next(), std::runtime_error);
  EXPECT_FALSE(ahead.next());
}

// A run that ends early (its database failed) leaves results untaken and the reader waiting for
// room: ending the read-ahead must not hang, and reads no further file.
TEST(ReadAhead, EndsAtOnceWhenTheCallerStopsTaking) {
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> produced = 0;
  {
    ReadAhead ahead(1000, [&](std::size_t i) { ++produced; return text(i); }, stop, 4);
    ASSERT_TRUE(ahead.next());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(produced.load(), 5u);
}

}  // namespace
}  // namespace quarvel::index

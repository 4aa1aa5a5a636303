#include "index/bi_tokens.h"

#include <gtest/gtest.h>

namespace quarvel::index {
namespace {

TEST(BiTokens, PairsEveryTwoAdjacentCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"A", ""},
      {"AB", "x61y62"},
      {"Ab", "x61y62"},
      {"日本", "x65e5y672c"},
      {"a b", "x61y20 x20y62"},
      {"ab\nc", "x61y62 x62ya xay63"},
      {"a\xF0\x9F\x98\x80", "x61y1f600"},  // a character beyond the BMP is one character
      {"ÄÖ", "xe4yf6"},                     // lower-cased beyond ASCII too
      {"İx", "x69y78"},                     // one-to-one mapping keeps every position
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bi_tokens(c.in), c.out);
  }
}

}  // namespace
}  // namespace quarvel::index

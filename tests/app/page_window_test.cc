// What the log says when the page is gone, for each way of going.
#include "app/page_window.h"

#include <gtest/gtest.h>

namespace quarvel::app {
namespace {

TEST(PageWindow, TheLogNamesHowThePageWent) {
  using State = PagePresence::State;
  EXPECT_EQ(gone_reason(State::Waiting), "");
  EXPECT_EQ(gone_reason(State::Shown), "");
  EXPECT_EQ(gone_reason(State::NeverCame), "ページが開かれませんでした");
  EXPECT_EQ(gone_reason(State::Closed), "ページが閉じられました");
  EXPECT_EQ(gone_reason(State::Lost), "ページからの連絡が途絶えました");
}

}  // namespace
}  // namespace quarvel::app

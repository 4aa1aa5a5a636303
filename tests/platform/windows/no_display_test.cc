// Without a display (Wine with no X display, as these test programs run): a message box cannot
// be shown, and saying so at once lets the text go to standard error instead of waiting for ever.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/window.h"

namespace quarvel::platform {
namespace {

TEST(NoDisplay, MessageBoxSaysAtOnceThatItCouldNotBeShown) {
  // Wine hands the Linux environment on: with a display there, a box would open and wait.
  if (env_value("DISPLAY").value_or("") != "") GTEST_SKIP() << "a display is there (DISPLAY)";
  EXPECT_FALSE(message_box("Kelmora — 起動できません", "画面がありません"));
  EXPECT_FALSE(display_available()) << "a plain start then serves its page instead of opening it";
}

}  // namespace
}  // namespace quarvel::platform

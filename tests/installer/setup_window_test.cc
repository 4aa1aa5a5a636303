/*
 * Checks where the setup window is placed and how the page's calls reach the install and removal
 * callbacks. The placement is plain arithmetic on a wanted size, a screen and desktop metrics, so
 * a table of cases covers it without a display. The calls go through InstallerApi, by dispatch()
 * with a method name and a list of arguments or directly, and end in lambdas that record what they
 * were given. Whatever a callback does, the answer has to be a record the page can read.
 */
#include "installer/setup_window.h"

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "platform/paths.h"

namespace quarvel::installer {
namespace {

using platform::DesktopMetrics;
using platform::ScreenSize;

// Without metrics the size is held to 90 % of the screen's width and 85 % of its height, and no
// position is given. On 1000 x 600 the limits are 900 and 510: the wanted width of 640 fits, and
// 510 is raised to the minimum height of 520.
TEST(WindowPlace, FitsTheWindowIntoTheWorkAreaOneCentimetreIn) {
  struct Case {
    const char* name;
    std::optional<ScreenSize> screen;
    std::optional<DesktopMetrics> metrics;
    int width, height;
    std::optional<int> x, y;
  };
  // One centimetre at 96 DPI is 96 / 2.54 = 37.8, so 38. At 144 DPI it is 56.7 pixels, which the
  // ratio 1920 / 2880 brings back to 38. The margin counts on both sides: a work area 680 high
  // leaves 680 - 2 * 38 = 604. Where even the minimum size exceeds the area, the window starts at
  // the area's edge without a margin, as with x = 100 for an area from 100 to 600.
  const std::vector<Case> cases = {
      {"no screen: the wanted size, no place", std::nullopt, std::nullopt, 640, 660, std::nullopt, std::nullopt},
      {"a screen of no size counts as none", ScreenSize{0, 900}, std::nullopt, 640, 660, std::nullopt, std::nullopt},
      {"no metrics: within 90 % and 85 % of the screen, never below the minimum", ScreenSize{1000, 600},
       std::nullopt, 640, 520, std::nullopt, std::nullopt},
      {"no metrics on a small screen: 90 % of 650 cut to a whole number", ScreenSize{650, 700}, std::nullopt, 585,
       595, std::nullopt, std::nullopt},
      {"full-size screen with a panel at the bottom", ScreenSize{1920, 1080},
       DesktopMetrics{0, 0, 1920, 1040, 1920, 1080, 96}, 640, 660, 38, 38},
      {"a panel on the left moves the corner", ScreenSize{1920, 1080},
       DesktopMetrics{64, 0, 1920, 1080, 1920, 1080, 96}, 640, 660, 102, 38},
      {"scaled to 150 %: one centimetre in the window's units", ScreenSize{1920, 1080},
       DesktopMetrics{0, 0, 2880, 1560, 2880, 1620, 144}, 640, 660, 38, 38},
      {"a work area narrower than the minimum: minimum width on its left edge", ScreenSize{1920, 1080},
       DesktopMetrics{100, 0, 600, 1080, 1920, 1080, 96}, 560, 660, 100, 38},
      {"a work area lower than the minimum: minimum height on its top edge", ScreenSize{1920, 1080},
       DesktopMetrics{0, 50, 1920, 450, 1920, 1080, 96}, 640, 520, 38, 50},
      {"a small area shrinks the window to it less the margins", ScreenSize{1280, 720},
       DesktopMetrics{0, 0, 1280, 680, 1280, 720, 96}, 640, 604, 38, 38},
      {"a tiny area keeps a margin of 8", ScreenSize{1920, 1080}, DesktopMetrics{0, 0, 40, 1080, 1920, 1080, 96},
       560, 660, 0, 8},
      {"no DPI counts as 96", ScreenSize{1920, 1080}, DesktopMetrics{0, 0, 1920, 1080, 1920, 1080, 0}, 640, 660, 38,
       38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowPlace p = window_place(640, 660, c.screen, c.metrics);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

using Bridge = testing::SetupWorld;

TEST_F(Bridge, CleansTheTargetAndReportsEveryOutcomeAsARecord) {
  InstallerUi ui;  // without a window: its calls do nothing
  std::string seen;
  InstallerApi api(
      {{"app", "Kelmora"}, {"uninstall", true}},
      [&](const std::string& target, const json& checks, InstallerUi&) -> json {
        seen = target;
        // The checks choose the outcome: an exception, an answer that is no object, or a proper
        // record.
        if (checks.value("fail", false)) throw std::runtime_error("boom");
        return checks.value("plain", false) ? json(1) : json{{"ok", true}, {"exe", target + "/quarvel"}};
      },
      nullptr, ui);
  platform::set_env_value("KELMORA_TEST_PLACE", "/srv");
  // The blanks and quotes around the path go and the variable is expanded before the callback sees
  // the target.
  EXPECT_EQ(api.dispatch("do_install", json::array({"  \"$KELMORA_TEST_PLACE/Kelmora\" ", json::object()})),
            (json{{"ok", true}, {"exe", "/srv/Kelmora/quarvel"}}));
  EXPECT_EQ(seen, "/srv/Kelmora");
  // Quotes around nothing clean to an empty target, which is answered with a request to name a
  // place.
  EXPECT_EQ(api.dispatch("do_install", json::array({" \"\" ", json::object()})),
            (json{{"ok", false}, {"message", "入れる場所を指定してください"}}));
  EXPECT_EQ(api.do_install("/x", {{"fail", true}}), (json{{"ok", false}, {"message", "失敗しました: boom"}}));
  // An answer that is no object counts as success with an empty message.
  EXPECT_EQ(api.do_install("/x", {{"plain", true}}), (json{{"ok", true}, {"message", ""}}));
  EXPECT_EQ(api.do_uninstall("/x"), (json{{"ok", false}, {"message", "このインストーラに削除はありません"}}));
  // Without a removal callback the page offers no removal, whatever the record says.
  const json config = api.get_config();
  EXPECT_EQ(config["uninstall"], false);
  EXPECT_EQ(config["options"], json::array());
  // What the record does not hold comes out as an empty value.
  EXPECT_EQ(config["state"], "");
  EXPECT_EQ(config["lead"], "");
  // Unlike a failing callback, a name that is no page method throws out of dispatch().
  EXPECT_THROW(api.dispatch("dispatch", json::array()), std::exception);
  EXPECT_EQ(api.pick_dir("/x"), (json{{"ok", false}}));
  EXPECT_EQ(api.dispatch("removal_info", json::array({"/x"})), (json{{"ok", true}, {"items", json::array()}}));
}

TEST_F(Bridge, RemovalTakesThePagesChoiceAndTellsWhatItWouldKeep) {
  InstallerUi ui;
  json chosen;
  InstallerApi api(
      {{"uninstall", true}}, nullptr,
      [&](const std::string&, const json& opts, InstallerUi&) -> json {
        chosen = opts;
        return {{"ok", true}, {"message", "削除しました"}};
      },
      ui, [](const std::string& target) -> json { return {{"ok", true}, {"target", target}}; });
  EXPECT_EQ(api.dispatch("do_uninstall", json::array({"/x", {{"remove_data", true}}})),
            (json{{"ok", true}, {"message", "削除しました"}}));
  EXPECT_EQ(chosen, (json{{"remove_data", true}}));
  // Without a second argument the callback gets an empty object, so it can look up its options as
  // usual.
  api.dispatch("do_uninstall", json::array({"/x"}));
  EXPECT_EQ(chosen, json::object()) << "nothing chosen: nothing removed beyond the program";
  EXPECT_EQ(api.dispatch("removal_info", json::array({" \"/x/Kelmora\" "})), (json{{"ok", true}, {"target", "/x/Kelmora"}}));
}

}  // namespace
}  // namespace quarvel::installer

/*
 * Checks decisions made from settings, a work area, a clock and files, all handed in by the tests,
 * so no window opens and no time passes. Window lengths go from text to pixels, then to a size
 * within bounds and a position. AutoUpdate gets its first due time from begin and is then polled
 * with pass. Tests that need files or the log use a temporary home.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "common/unicode.h"
#include "testutil/temp_home.h"

namespace quarvel::app {
namespace {

// A percentage is taken of the available length, so 90.5% of 1000 gives 905; with 0 available
// there is nothing to take it of and the fallback stands. Plain pixels need no available length.
// Units, exponents, pixel fractions and numbers too large for an int give the fallback.
TEST(ResolveLength, PercentagesPixelsAndEverythingElse) {
  const struct {
    const char* value;
    int available, fallback, expected;
  } cases[] = {
      {"90%", 1920, 1200, 1728},    {" 90% ", 1040, 780, 936},  {"90.5%", 1000, 1200, 905},
      {"90%", 0, 1200, 1200},       {"1000", 0, 1200, 1000},     {"1000", 1920, 1200, 1000},
      {"", 1920, 1200, 1200},       {"wide", 1920, 1200, 1200},  {"12px", 1920, 1200, 1200},
      {"%", 1920, 1200, 1200},      {"abc%", 1920, 1200, 1200},  {"10.5", 1920, 1200, 1200},
      {"1e3%", 1920, 1200, 1200},   {"99999999999", 0, 1200, 1200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_length(c.value, c.available, c.fallback), c.expected) << "'" << c.value << "' of " << c.available;
  }
}

class Place : public testutil::TempHome {};

// With 38 pixels to the centimetre the widest window is 1920 - 2 * 38 = 1844, which is where 3000
// ends. 90.5% of 1040 is 941.2, cut to 941. The position does not depend on the size.
TEST_F(Place, WindowSitsOneCentimetreInsideTheWorkArea) {
  const platform::WorkArea area{0, 0, 1920, 1040, 38};
  const struct {
    const char *width, *height;
    int w, h;
  } cases[] = {
      {"90%", "90%", 1728, 936},    // the default
      {"3000", "90%", 1844, 936},   // no wider than the area less two centimetres
      {"500", "300", 760, 480},     // never below the minimum size
      {"wide", "90.5%", 1200, 941}, // unreadable: the default width, then the bounds
  };
  for (const auto& c : cases) {
    settings::Settings cfg;
    cfg.window_width = c.width;
    cfg.window_height = c.height;
    const Placement p = window_place(cfg, area);
    EXPECT_EQ(p.width, c.w) << c.width;
    EXPECT_EQ(p.height, c.h) << c.height;
    EXPECT_EQ(p.x, 38);
    EXPECT_EQ(p.y, 38);
  }
  settings::Settings cfg;
  // The minimum size wins over the area: 90% of 700 is 630, yet the window is 760 wide and reaches
  // past the right edge.
  const Placement narrow = window_place(cfg, platform::WorkArea{100, 30, 700, 500, 38});
  EXPECT_EQ(narrow.width, 760);
  EXPECT_EQ(narrow.height, 480);
  EXPECT_EQ(narrow.x, 138);
  EXPECT_EQ(narrow.y, 68);
  EXPECT_NE(log_text().find("[window] 作業領域={\"cm\":38,\"height\":500,\"left\":100,\"top\":30,\"width\":700} → "),
            std::string::npos)
      << log_text();
}

TEST_F(Place, WithoutAWorkAreaTheDesktopPlacesTheWindow) {
  settings::Settings cfg;
  Placement p = window_place(cfg, std::nullopt);
  EXPECT_EQ(p.width, 1200);
  EXPECT_EQ(p.height, 780);
  EXPECT_FALSE(p.x.has_value());
  cfg.window_width = "1000";
  EXPECT_EQ(window_place(cfg, std::nullopt).width, 1000);
  EXPECT_EQ(log_text(), "") << "nothing to log without a work area";
}

// With minutes at 0 there is no timer; with folders false the list stays empty and pass starts
// nothing.
settings::Settings schedule(bool on_start, std::int64_t minutes, bool folders = true) {
  settings::Settings cfg;
  cfg.update_on_start = on_start;
  cfg.auto_update_min = minutes;
  if (folders) cfg.folders = {"/data"};
  return cfg;
}

// pass takes the settings, whether a run is going on, when the last one finished (0 for none yet)
// and the time now. Times are in seconds, the interval in minutes.
TEST(AutoUpdateTimes, FirstRunAndLaterRuns) {
  const double t0 = 1'000'000;
  {  // on at start, no timer: one run shortly after start, none later
    AutoUpdate a;
    const auto cfg = schedule(true, 0);
    a.begin(cfg, t0);
    EXPECT_TRUE(a.pass(cfg, false, 0, t0 - 500)) << "immediate whatever the clock says";
    EXPECT_FALSE(a.pass(cfg, true, 0, t0 + 20));
    EXPECT_FALSE(a.pass(cfg, false, t0 + 30, t0 + 100000));
  }
  {  // off at start, every hour: an hour after the loop began, then an hour after each finished run
    AutoUpdate a;
    const auto cfg = schedule(false, 60);
    a.begin(cfg, t0);
    EXPECT_FALSE(a.pass(cfg, false, 0, t0 + 3599));
    EXPECT_TRUE(a.pass(cfg, false, 0, t0 + 3600));
    EXPECT_FALSE(a.pass(cfg, true, 0, t0 + 3700)) << "running";
    EXPECT_FALSE(a.pass(cfg, false, t0 + 3800, t0 + 3815));
    // The finish at t0 + 3800 restarts the hour, so the next run is due at t0 + 7400, not t0 +
    // 7200.
    EXPECT_EQ(a.due(), t0 + 3800 + 3600);
    EXPECT_TRUE(a.pass(cfg, false, t0 + 3800, t0 + 7400));
  }
  {  // a run someone else finished moves the first automatic one
    AutoUpdate a;
    const auto cfg = schedule(false, 60);
    a.begin(cfg, t0);
    // The finish at t0 + 600 puts the first due time off from t0 + 3600 to t0 + 4200.
    EXPECT_FALSE(a.pass(cfg, false, t0 + 600, t0 + 3600));
    EXPECT_TRUE(a.pass(cfg, false, t0 + 600, t0 + 4200));
  }
  {  // no folders: nothing starts, and the due time waits for them
    AutoUpdate a;
    a.begin(schedule(true, 60), t0);
    EXPECT_FALSE(a.pass(schedule(true, 60, false), false, 0, t0 + 100));
    EXPECT_TRUE(a.pass(schedule(true, 60), false, 0, t0 + 200));
  }
}

class Pages : public testutil::TempHome {};

TEST_F(Pages, PageAndIconAreLookedForInTheProgramFolderFirst) {
  // Files are added from the last choice to the first, so each write must change the answer.
  write("_internal/quarvel.html", "inside");
  EXPECT_EQ(find_html(), home() / "_internal" / "quarvel.html");
  write("quarvel.html", "beside");
  EXPECT_EQ(find_html(), home() / "quarvel.html");

  EXPECT_EQ(find_icon(), home() / "quarvel.ico") << "neither has one: the program-folder path";
  write("_internal/quarvel.ico", "i");
  EXPECT_EQ(find_icon(), home() / "_internal" / "quarvel.ico");
  write("quarvel.ico", "i");
  EXPECT_EQ(find_icon(), home() / "quarvel.ico");
}

TEST_F(Pages, TheInstanceIsNamedAfterTheProgramFoldersRealPath) {
  namespace fs = std::filesystem;
  fs::create_directories(home() / "a" / "sub");
  fs::create_directories(home() / "b");
  fs::create_directory_symlink(home() / "a", home() / "link");
  // The name is a fixed prefix and 16 characters that differ between the folders compared below.
  const std::string a = instance_name(home() / "a");
  EXPECT_TRUE(a.starts_with("vornhald.Q17.Dunmarrow-")) << a;
  EXPECT_EQ(a.size(), std::string("vornhald.Q17.Dunmarrow-").size() + 16) << a;
  // Any path that leads to the same folder names the same instance.
  EXPECT_EQ(instance_name(home() / "link"), a);
  EXPECT_EQ(instance_name(home() / "a" / "sub" / ".."), a);
  EXPECT_EQ(instance_name(home() / "a/"), a);
  EXPECT_NE(instance_name(home() / "b"), a);
  EXPECT_NE(instance_name(home() / "a" / "sub"), a);
}

TEST(StartLine, NamesVersionBuildRuntimeAndPage) {
  const std::string line = start_line("/opt/k/quarvel.html");
  // Version and build stamp are spelled out, so they must change together with what start_line
  // reports; the runtime is not checked.
  EXPECT_TRUE(line.starts_with("[start] v1.1.1（1.1.1.014_20261030_234722） ")) << line;
  EXPECT_TRUE(line.ends_with(" html=/opt/k/quarvel.html")) << line;
}

// The message box shows the end of the report: counted in characters, never splitting one.
TEST(ReportTail, CutsJapaneseTextByCharactersAtALineStart) {
  EXPECT_EQ(report_tail("短い報告", 1500), "短い報告");
  std::string report;
  // Lines have 21 or 22 characters, 2190 in all, so the last 1500 hold 68 whole lines, 1496
  // characters without the mark.
  for (int i = 0; i < 100; ++i) report += "行" + std::to_string(i) + "：起動できませんでした。理由はこちら\n";
  const std::string shown = report_tail(report, 1500);
  EXPECT_TRUE(is_valid_utf8(shown));
  EXPECT_TRUE(shown.starts_with("…行")) << shown.substr(0, 40);
  EXPECT_TRUE(report.ends_with(shown.substr(std::string("…").size())));
  // The limit is 1500 characters plus the mark. A cut at 1500 bytes would leave about 500
  // characters, which the next check rules out.
  EXPECT_LE(count_chars(shown), 1501u);
  EXPECT_GT(count_chars(shown), 1400u) << "Japanese text is not cut to a third";
  // A text without line ends is cut at the character.
  const std::string kana = [] { std::string t; for (int i = 0; i < 3000; ++i) t += "あ"; return t; }();
  // This kana takes three bytes in UTF-8, so 1500 characters are 4500 bytes.
  EXPECT_EQ(report_tail(kana, 1500), "…" + kana.substr(kana.size() - 1500 * 3));
}

class Zoom : public testutil::TempHome {};

TEST_F(Zoom, IsKeptInTheWindowFileAndReadBackWithinItsRange) {
  const std::filesystem::path file = home() / "WebView2" / "window.json";
  EXPECT_EQ(saved_zoom(file), 1.0);
  ASSERT_TRUE(save_zoom(file, 1.25));
  EXPECT_EQ(saved_zoom(file), 1.25);
  // A zoom of 40 is brought into range on reading, and the key beside it must survive the next
  // save.
  write("WebView2/window.json", R"({"zoom": 40, "other": "kept"})");
  EXPECT_EQ(saved_zoom(file), platform::ZOOM_MAX);
  ASSERT_TRUE(save_zoom(file, 0.9));
  EXPECT_EQ(read("WebView2/window.json"), "{\"other\":\"kept\",\"zoom\":0.9}\n");
  write("WebView2/window.json", "not json");
  EXPECT_EQ(saved_zoom(file), 1.0);
}

TEST(ZoomStep, MovesThroughTheStepsAndStaysInRange) {
  EXPECT_EQ(platform::zoom_step(1.0, 1), 1.1);
  EXPECT_EQ(platform::zoom_step(1.0, -1), 0.9);
  // 1.3 is not a step itself, so a move goes to the neighbouring step, 1.5 or 1.25.
  EXPECT_EQ(platform::zoom_step(1.3, 1), 1.5);
  EXPECT_EQ(platform::zoom_step(1.3, -1), 1.25);
  EXPECT_EQ(platform::zoom_step(3.0, 1), platform::ZOOM_MAX);
  EXPECT_EQ(platform::zoom_step(0.5, -1), platform::ZOOM_MIN);
  EXPECT_EQ(platform::zoom_step(2.2, 0), 1.0);
}

}  // namespace
}  // namespace quarvel::app

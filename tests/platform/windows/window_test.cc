// The display facts and message boxes on Windows (Wine on a virtual X display,
// tests/windows/on-display).
#include "platform/window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

TEST(DisplayFacts, WorkAreaLiesWithinTheScreenAndTheMetricsAgree) {
  EXPECT_TRUE(display_available());
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  const int width = GetDeviceCaps(screen, HORZRES), height = GetDeviceCaps(screen, VERTRES);
  ReleaseDC(nullptr, screen);

  // The asserts on the optionals come before the first dereference, since a missing value has to
  // end the test there. The checks on `m` establish a non-empty rectangle inside the screen, on
  // which the logical comparisons below build.
  const std::optional<DesktopMetrics> m = desktop_metrics();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->full_width, width);
  EXPECT_EQ(m->full_height, height);
  EXPECT_GT(m->dpi, 0);
  EXPECT_GE(m->work_left, 0);
  EXPECT_GE(m->work_top, 0);
  EXPECT_LT(m->work_left, m->work_right);
  EXPECT_LT(m->work_top, m->work_bottom);
  EXPECT_LE(m->work_right, width);
  EXPECT_LE(m->work_bottom, height);

  // Logical pixels: physical ones at the system's scale.
  const double scale = m->dpi / 96.0;
  const std::optional<ScreenSize> size = screen_size();
  ASSERT_TRUE(size);
  // The cast drops the fraction: at 120 dpi the scale is 1.25, so 1366 physical pixels give 1092.8
  // and then 1092.
  EXPECT_EQ(size->width, static_cast<int>(width / scale));
  EXPECT_EQ(size->height, static_cast<int>(height / scale));
  const std::optional<WorkArea> area = work_area();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->cm, 38);
  EXPECT_EQ(area->left, static_cast<int>(m->work_left / scale));
  EXPECT_EQ(area->top, static_cast<int>(m->work_top / scale));
  // The physical difference is scaled, not the two rounded edges subtracted: at scale 1.25, edges
  // 3 and 10 give 7 / 1.25 = 5, while the rounded edges 2 and 8 would give 6.
  EXPECT_EQ(area->width, static_cast<int>((m->work_right - m->work_left) / scale));
  EXPECT_EQ(area->height, static_cast<int>((m->work_bottom - m->work_top) / scale));
  EXPECT_LE(area->left + area->width, size->width);
  EXPECT_LE(area->top + area->height, size->height);
}

// The texts of a window and of the controls in it.
std::vector<std::wstring> texts_of(HWND box) {
  std::vector<std::wstring> texts;
  // Captures nothing, so it can also serve as the plain callback of EnumChildWindows; the vector
  // travels in the LPARAM, and TRUE keeps the enumeration going.
  auto add = [](HWND w, LPARAM to) {
    wchar_t text[512] = {};
    GetWindowTextW(w, text, static_cast<int>(std::size(text)));
    reinterpret_cast<std::vector<std::wstring>*>(to)->push_back(text);
    return TRUE;
  };
  // The box goes in first, so index 0 is its title.
  add(box, reinterpret_cast<LPARAM>(&texts));
  EnumChildWindows(box, add, reinterpret_cast<LPARAM>(&texts));
  return texts;
}

TEST(ErrorBox, ShowsTitleAndTextAndReturnsWhenAnswered) {
  const std::string title = "Kelmora — 起動できません";
  const std::string text = "索引を開けません。\n二行目: C:\\資料\\𠮷.txt";
  std::vector<std::wstring> seen;
  std::atomic<bool> answered = false;
  // Another thread finds the box by its title, reads it once its text is there, and presses OK.
  std::thread user([&] {
    HWND box = nullptr;
    // Gives up after about ten seconds. The texts are read afresh each round, as the title can be
    // found before the controls are filled.
    for (int i = 0; i < 1000; ++i, Sleep(10)) {
      if (!box) box = FindWindowW(L"#32770", widen(title).c_str());
      if (!box) continue;
      seen = texts_of(box);
      if (std::find(seen.begin(), seen.end(), widen(text)) != seen.end()) break;
    }
    // Pressed even when the text never came, so that message_box returns and the last check fails
    // instead of the test hanging.
    if (box) {
      answered = true;
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
  });
  const bool shown = message_box(title, text);
  // `seen` has no lock; it may be read here only once the thread has ended.
  user.join();
  EXPECT_TRUE(shown);
  ASSERT_TRUE(answered) << "no box titled " << title;
  EXPECT_EQ(seen.at(0), widen(title));
  EXPECT_NE(std::find(seen.begin(), seen.end(), widen(text)), seen.end()) << "the text is not in the box";
}

}  // namespace
}  // namespace quarvel::platform

// Screenshots on Windows, of top-level windows this test makes (Wine on a virtual X display,
// tests/windows/on-display): the picture files' sizes as written, and the pixels where the windows
// are. The tests of this program may run at once on the one display, so each keeps its windows to
// a corner of its own, away from the middle where a message box opens.
#include "platform/capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "feedback/feedback.h"
#include "platform/codec.h"

namespace quarvel::platform {
namespace {

using feedback::json;

// A borderless top-level window of this process filled with one colour: without a frame its
// window rectangle, its visible frame and its client area are one.
class ColourWindow {
 public:
  ColourWindow(int x, int y, int width, int height, COLORREF colour, bool shown = true) {
    static int classes = 0;
    const std::wstring name = L"KelmoraCaptureTest" + std::to_wstring(++classes);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name.c_str();
    wc.hbrBackground = brush_ = CreateSolidBrush(colour);
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, name.c_str(), L"撮影テスト", WS_POPUP, x, y, width, height, nullptr,
                              nullptr, wc.hInstance, nullptr);
    if (!window_) error_ = GetLastError();
    if (window_ && shown) {
      ShowWindow(window_, SW_SHOWNOACTIVATE);
      UpdateWindow(window_);
    }
  }
  ~ColourWindow() {
    if (window_) DestroyWindow(window_);
    DeleteObject(brush_);
  }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;
  HWND get() const { return window_; }
  // The system's error code when the window could not be made.
  DWORD error() const { return error_; }

 private:
  HWND window_ = nullptr;
  DWORD error_ = 0;
  HBRUSH brush_ = nullptr;
};

// Handles this thread's messages until the screen shows `colour` at x, y (Wine puts a window's
// drawing on the display as its messages are handled); false after five seconds.
bool screen_shows(int x, int y, COLORREF colour) {
  for (int i = 0; i < 500; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    HDC screen = GetDC(nullptr);
    const COLORREF seen = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    if (seen == colour) return true;
    Sleep(10);
  }
  return false;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | static_cast<unsigned char>(s[at + 3]);
}

// The width and height the PNG file in a capture record declares in its header.
std::pair<int, int> png_size(const json& record) {
  const std::string data = record.value("data", std::string());
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(data.starts_with(prefix)) << record.dump();
  const std::string file = base64_decode(data.substr(std::min(prefix.size(), data.size())));
  EXPECT_GE(file.size(), 24u);
  if (file.size() < 24) return {0, 0};
  EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(file.substr(12, 4), "IHDR");
  return {static_cast<int>(be32(file, 16)), static_cast<int>(be32(file, 20))};
}

// The blue, green and red bytes of the pixel at x, y.
std::string pixel(const Pixels& p, int x, int y) {
  return p.bgra.substr((static_cast<std::size_t>(y) * p.width + x) * 4, 3);
}

const std::string RED("\x00\x00\xff", 3), BLUE("\xff\x00\x00", 3);

std::pair<int, int> screen_pixels() {
  HDC screen = GetDC(nullptr);
  const std::pair<int, int> size{GetDeviceCaps(screen, HORZRES), GetDeviceCaps(screen, VERTRES)};
  ReleaseDC(nullptr, screen);
  return size;
}

TEST(Capture, WindowModeTakesTheLargestVisibleWindowOfThisProcess) {
  const ColourWindow small(10, 10, 60, 40, RGB(0, 0, 255));
  const ColourWindow large(100, 50, 150, 90, RGB(255, 0, 0));
  const ColourWindow hidden(300, 300, 400, 300, RGB(0, 255, 0), false);
  ASSERT_TRUE(small.get() && large.get() && hidden.get()) << small.error() << " " << large.error() << " " << hidden.error();
  ASSERT_TRUE(screen_shows(175, 95, RGB(255, 0, 0)));

  const json r = feedback::Feedback().capture("window");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["message"], "画面を取り込みました（150×90）");
  EXPECT_EQ(png_size(r), std::make_pair(150, 90));

  // The window's own drawing, every corner red.
  const CaptureOutcome own = capture_pixels(false, [](const Pixels&) { return false; });
  ASSERT_TRUE(own.pixels) << own.failure;
  EXPECT_EQ(pixel(*own.pixels, 0, 0), RED);
  EXPECT_EQ(pixel(*own.pixels, 149, 89), RED);
  // A picture that looks blank is taken again from the screen, over the same area.
  const CaptureOutcome copy = capture_pixels(false, [](const Pixels&) { return true; });
  ASSERT_TRUE(copy.pixels) << copy.failure;
  EXPECT_EQ(copy.pixels->width, 150);
  EXPECT_EQ(copy.pixels->height, 90);
  EXPECT_EQ(pixel(*copy.pixels, 0, 0), RED);
  EXPECT_EQ(pixel(*copy.pixels, 149, 89), RED);
}

TEST(Capture, ScreenModeTakesTheWholeScreenWithTheWindowsOnIt) {
  const ColourWindow blue(900, 700, 80, 60, RGB(0, 0, 255));
  ASSERT_TRUE(blue.get()) << blue.error();
  ASSERT_TRUE(screen_shows(940, 730, RGB(0, 0, 255)));
  const auto [width, height] = screen_pixels();
  ASSERT_GT(width, 0);
  ASSERT_EQ(GetSystemMetrics(SM_CMONITORS), 1) << "one screen: the whole desktop is the screen";

  const json r = feedback::Feedback().capture("screen");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["width"], width);
  EXPECT_EQ(r["height"], height);
  EXPECT_EQ(png_size(r), std::make_pair(width, height));

  const CaptureOutcome out = capture_pixels(true, [](const Pixels&) { return true; });
  ASSERT_TRUE(out.pixels) << out.failure;
  EXPECT_EQ(pixel(*out.pixels, 900, 700), BLUE);
  EXPECT_EQ(pixel(*out.pixels, 979, 759), BLUE);
  EXPECT_NE(pixel(*out.pixels, 980, 760), BLUE);
  EXPECT_NE(pixel(*out.pixels, 899, 699), BLUE);
}

TEST(Capture, WithoutAWindowOfThisProcessWindowModeTakesTheForegroundWindowOrTheScreen) {
  // Nothing of ours is shown: the window in front of whatever program is taken (on Wine's desktop
  // that is the desktop itself, or another test's window), and without one the whole screen.
  const HWND front = GetForegroundWindow();
  RECT r{};
  const auto [width, height] = screen_pixels();
  const std::pair<int, int> expected =
      front && GetWindowRect(front, &r) ? std::make_pair(int(r.right - r.left), int(r.bottom - r.top))
                                        : std::make_pair(width, height);
  const json out = feedback::Feedback().capture("window");
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(png_size(out), expected);
}

}  // namespace
}  // namespace quarvel::platform

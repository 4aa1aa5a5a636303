// Reading the pixels of the program's own window or of the whole screen, for screenshots that go
// with a report. OS-neutral contract; safe from any thread (each call opens its own connection to
// the display and closes it before returning).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quarvel::platform {

// A picture: rows from the top down without gaps, each pixel as blue, green, red and one unused
// byte, so `bgra` holds width * height * 4 bytes.
struct Pixels {
  int width = 0;
  int height = 0;
  std::string bgra;
};

struct CaptureOutcome {
  std::optional<Pixels> pixels;
  std::string failure;  // the user's text when there are no pixels
};

// Captures the program's largest visible top-level window (`whole_screen` false) or the whole
// screen across all monitors. For a window its own contents are read first; when `looks_blank`
// says that picture is unusable, the window's area is copied from the screen instead. Without a
// window of this program the active window of any program is taken, and without that the whole
// screen. Failure texts: "撮る範囲が分かりませんでした" when the area is empty,
// "画面を取り込めませんでした" when no pixels could be read, and a text of its own when the display
// cannot be captured at all.
CaptureOutcome capture_pixels(bool whole_screen, const std::function<bool(const Pixels&)>& looks_blank);

}  // namespace quarvel::platform

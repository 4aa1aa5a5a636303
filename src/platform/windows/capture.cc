// Screenshots on Windows: the program's largest visible top-level window (or the foreground
// window, or the whole virtual screen) drawn by itself through PrintWindow, else copied from the
// screen with BitBlt, and read back as a top-down 32-bit DIB.
#include "platform/capture.h"

// clang-format off
#include "platform/windows/wide.h"
#include <dwmapi.h>
// clang-format on

#include <cstring>

namespace quarvel::platform {
namespace {

#ifndef PW_RENDERFULLCONTENT
constexpr UINT PW_RENDERFULLCONTENT = 0x00000002;
#endif
#ifndef CAPTUREBLT
constexpr DWORD CAPTUREBLT = 0x40000000;
#endif

int width_of(const RECT& r) { return r.right - r.left; }
int height_of(const RECT& r) { return r.bottom - r.top; }

struct Largest {
  DWORD pid = 0;
  HWND window = nullptr;
  long long area = 0;
};

BOOL CALLBACK consider(HWND w, LPARAM data) {
  auto* best = reinterpret_cast<Largest*>(data);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid != best->pid || !IsWindowVisible(w)) return TRUE;
  RECT r{};
  if (!GetWindowRect(w, &r)) return TRUE;
  const long long area = static_cast<long long>(width_of(r)) * height_of(r);
  // Strictly larger only: on a tie the window enumerated first (the upper one) stays.
  if (width_of(r) > 0 && height_of(r) > 0 && area > best->area) {
    best->window = w;
    best->area = area;
  }
  return TRUE;
}

// The program's largest visible top-level window; without one, the foreground window of any
// program; nullptr when there is neither.
HWND app_window() {
  Largest best;
  best.pid = GetCurrentProcessId();
  EnumWindows(consider, reinterpret_cast<LPARAM>(&best));
  return best.window ? best.window : GetForegroundWindow();
}

// The window's visible frame: the compositor's bounds leave out the invisible resize borders that
// the window rectangle includes. Nothing when the window is gone.
std::optional<RECT> frame_of(HWND w) {
  RECT r{};
  if (SUCCEEDED(DwmGetWindowAttribute(w, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r)) && width_of(r) > 0) return r;
  if (GetWindowRect(w, &r)) return r;
  return std::nullopt;
}

RECT virtual_screen() {
  const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return RECT{x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// The screen's device context and a memory context with a bitmap of one size, given back to the
// system in every case.
class Canvas {
 public:
  Canvas(HDC screen, int width, int height)
      : screen_(screen), width_(width), height_(height), memory_(CreateCompatibleDC(screen)),
        bitmap_(memory_ ? CreateCompatibleBitmap(screen, width, height) : nullptr) {}
  ~Canvas() {
    if (bitmap_) DeleteObject(bitmap_);
    if (memory_) DeleteDC(memory_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  bool ok() const { return bitmap_ != nullptr; }

  // Lets `w` draw itself, as it would on the screen, also where other windows cover it.
  bool draw_window(HWND w) {
    const Selected s(memory_, bitmap_);
    return s.ok() && PrintWindow(w, memory_, PW_RENDERFULLCONTENT);
  }

  // Copies the screen's pixels from `x`, `y` (virtual-screen coordinates); CAPTUREBLT takes
  // layered windows too.
  bool copy_screen(int x, int y) {
    const Selected s(memory_, bitmap_);
    return s.ok() && BitBlt(memory_, 0, 0, width_, height_, screen_, x, y, SRCCOPY | CAPTUREBLT);
  }

  // The bitmap as top-down BGRA rows. Read while no context holds it, as GetDIBits asks.
  std::optional<Pixels> read() const {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width_;
    info.bmiHeader.biHeight = -height_;  // negative: rows from the top down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    Pixels p;
    p.width = width_;
    p.height = height_;
    p.bgra.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
    if (GetDIBits(memory_, bitmap_, 0, static_cast<UINT>(height_), p.bgra.data(), &info, DIB_RGB_COLORS) == 0) {
      return std::nullopt;
    }
    return p;
  }

 private:
  class Selected {
   public:
    Selected(HDC dc, HBITMAP bitmap) : dc_(dc), old_(SelectObject(dc, bitmap)) {}
    ~Selected() {
      if (ok()) SelectObject(dc_, old_);
    }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;
    bool ok() const { return old_ && old_ != HGDI_ERROR; }

   private:
    HDC dc_;
    HGDIOBJ old_;
  };

  HDC screen_;
  int width_, height_;
  HDC memory_;
  HBITMAP bitmap_;
};

// The part of `whole`, a picture of the rectangle `outer`, that `inner` covers. The window draws
// its whole rectangle; what is kept is its visible frame inside it.
std::optional<Pixels> cut(const Pixels& whole, const RECT& outer, const RECT& inner) {
  const int dx = inner.left - outer.left, dy = inner.top - outer.top;
  const int w = width_of(inner), h = height_of(inner);
  if (dx < 0 || dy < 0 || dx + w > whole.width || dy + h > whole.height) return std::nullopt;
  if (dx == 0 && dy == 0 && w == whole.width && h == whole.height) return whole;
  Pixels p;
  p.width = w;
  p.height = h;
  p.bgra.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int row = 0; row < h; ++row) {
    const std::size_t from = (static_cast<std::size_t>(dy + row) * whole.width + dx) * 4;
    std::memcpy(p.bgra.data() + static_cast<std::size_t>(row) * w * 4, whole.bgra.data() + from,
                static_cast<std::size_t>(w) * 4);
  }
  return p;
}

// The window's own drawing of itself, cut to its frame; nothing when it draws nothing usable.
std::optional<Pixels> own_picture(HDC screen, HWND w, const RECT& frame,
                                  const std::function<bool(const Pixels&)>& looks_blank) {
  RECT outer{};
  if (!GetWindowRect(w, &outer) || width_of(outer) <= 0 || height_of(outer) <= 0) return std::nullopt;
  Canvas canvas(screen, width_of(outer), height_of(outer));
  if (!canvas.ok() || !canvas.draw_window(w)) return std::nullopt;
  std::optional<Pixels> whole = canvas.read();
  if (!whole) return std::nullopt;
  std::optional<Pixels> p = cut(*whole, outer, frame);
  if (p && looks_blank(*p)) p.reset();
  return p;
}

struct ScreenContext {
  HDC dc = GetDC(nullptr);
  ~ScreenContext() {
    if (dc) ReleaseDC(nullptr, dc);
  }
};

}  // namespace

CaptureOutcome capture_pixels(bool whole_screen, const std::function<bool(const Pixels&)>& looks_blank) {
  HWND target = whole_screen ? nullptr : app_window();
  // A window that went away in the meantime leaves the whole screen.
  const std::optional<RECT> frame = target ? frame_of(target) : std::nullopt;
  if (!frame) target = nullptr;
  const RECT area = frame ? *frame : virtual_screen();
  if (width_of(area) <= 0 || height_of(area) <= 0) return {std::nullopt, "撮る範囲が分かりませんでした"};

  const ScreenContext screen;
  if (!screen.dc) return {std::nullopt, "画面（デスクトップ）につながらないので、画面を取り込めませんでした"};
  std::optional<Pixels> pixels;
  if (target) pixels = own_picture(screen.dc, target, area, looks_blank);
  if (!pixels) {
    Canvas canvas(screen.dc, width_of(area), height_of(area));
    if (canvas.ok() && canvas.copy_screen(area.left, area.top)) pixels = canvas.read();
  }
  if (!pixels) return {std::nullopt, "画面を取り込めませんでした"};
  return {std::move(pixels), {}};
}

}  // namespace quarvel::platform

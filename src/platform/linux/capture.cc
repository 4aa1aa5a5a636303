#include "platform/capture.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quarvel::platform {
namespace {

// XCB rather than Xlib: every request answers with its own error, so a window that vanishes
// mid-capture cannot reach the process-wide X error handler that the toolkit installs.
struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  auto r = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1), nullptr));
  if (!r || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, xcb_get_property_value(r.get()), 4);
  return v;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
  auto r = reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
  if (!r) return {};
  const xcb_window_t* kids = xcb_query_tree_children(r.get());
  return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(r.get()));
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
  auto r = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The window's rectangle in root coordinates.
std::optional<Rect> rect_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
  auto g = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  if (!g) return std::nullopt;
  auto t = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
  if (!t) return std::nullopt;
  return Rect{t->dst_x, t->dst_y, g->width, g->height};
}

// Whether top-level `w` (or, under a window manager that wraps clients in frames, a window inside
// it) belongs to process `pid`.
bool owned_by(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom, std::uint32_t pid, int depth = 0) {
  if (auto p = cardinal(c, w, pid_atom, XCB_ATOM_CARDINAL); p && *p == pid) return true;
  if (depth >= 2) return false;
  for (xcb_window_t k : children(c, w)) {
    if (owned_by(c, k, pid_atom, pid, depth + 1)) return true;
  }
  return false;
}

// The top-level window (child of the root) that contains `w`.
xcb_window_t top_level(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
  for (int guard = 0; guard < 64 && w != XCB_WINDOW_NONE; ++guard) {
    auto r = reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!r) return XCB_WINDOW_NONE;
    if (r->parent == root) return w;
    w = r->parent;
  }
  return XCB_WINDOW_NONE;
}

// The program's largest visible top-level window; on a tie the first one found stays.
xcb_window_t app_window(xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID");
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_window_t best = XCB_WINDOW_NONE;
  long best_area = 0;
  for (xcb_window_t w : children(c, root)) {
    if (!viewable(c, w) || !owned_by(c, w, pid_atom, pid)) continue;
    auto r = rect_of(c, root, w);
    if (!r) continue;
    const long area = static_cast<long>(r->width) * r->height;
    if (area > best_area) {
      best = w;
      best_area = area;
    }
  }
  if (best != XCB_WINDOW_NONE) return best;
  // None of ours: the active window of whatever program.
  if (auto active = cardinal(c, root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW); active && *active) {
    return top_level(c, root, *active);
  }
  return XCB_WINDOW_NONE;
}

// The pixels of `area` of `drawable` (at its own coordinates x, y), as BGRA rows.
std::optional<Pixels> read_pixels(xcb_connection_t* c, const xcb_screen_t* screen, xcb_drawable_t drawable, int x,
                                  int y, int width, int height) {
  // Only the usual 24- or 32-bit true-colour layout with 32 bits per pixel in this byte order
  // is read; anything else counts as no pixels.
  if (screen->root_depth != 24 && screen->root_depth != 32) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return std::nullopt;
  Pixels p;
  p.width = width;
  p.height = height;
  p.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  // Read in bands, so that one request stays well within the server's request size.
  const int band = std::max(1, static_cast<int>((4u << 20) / (static_cast<unsigned>(width) * 4)));
  for (int top = 0; top < height; top += band) {
    const int rows = std::min(band, height - top);
    xcb_generic_error_t* error = nullptr;
    auto img = reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y + top, width, rows, ~0u), &error));
    std::free(error);
    if (!img) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(width) * rows * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < want) return std::nullopt;
    std::memcpy(p.bgra.data() + static_cast<std::size_t>(top) * width * 4, xcb_get_image_data(img.get()), want);
  }
  return p;
}

}  // namespace

CaptureOutcome capture_pixels(bool whole_screen, const std::function<bool(const Pixels&)>& looks_blank) {
  Connection conn;
  int screen_no = 0;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) conn.c = xcb_connect(nullptr, &screen_no);
  if (!conn.c || xcb_connection_has_error(conn.c)) {
    return {std::nullopt, "画面の取り込みは X11 の画面でだけ使えます（画面につながりません）"};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  const xcb_screen_t* screen = it.data;
  if (!screen) return {std::nullopt, "撮る範囲が分かりませんでした"};
  const xcb_window_t root = screen->root;

  xcb_window_t target = whole_screen ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : app_window(conn.c, root);
  Rect area{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  if (target != XCB_WINDOW_NONE) {
    if (auto r = rect_of(conn.c, root, target)) {
      area = *r;
    } else {
      target = XCB_WINDOW_NONE;
    }
  }
  if (area.width <= 0 || area.height <= 0) return {std::nullopt, "撮る範囲が分かりませんでした"};

  std::optional<Pixels> pixels;
  if (target != XCB_WINDOW_NONE) {
    pixels = read_pixels(conn.c, screen, target, 0, 0, area.width, area.height);
    if (pixels && looks_blank(*pixels)) pixels.reset();
  }
  if (!pixels) {
    // The screen copy: only the part of the area that lies on the screen can be read.
    const int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
    const int x1 = std::min<int>(screen->width_in_pixels, area.x + area.width);
    const int y1 = std::min<int>(screen->height_in_pixels, area.y + area.height);
    if (x1 > x0 && y1 > y0) pixels = read_pixels(conn.c, screen, root, x0, y0, x1 - x0, y1 - y0);
  }
  if (!pixels) return {std::nullopt, "画面を取り込めませんでした"};
  return {std::move(pixels), {}};
}

}  // namespace quarvel::platform

/*
 * Checks the way from raw BGRA pixels to a finished capture record: the PNG bytes, the sampling
 * that calls a picture blank, the record handed to the form, and real captures from an X server.
 * PNG files are taken apart again here with zlib, independently of the encoder. The X cases run on
 * a virtual display whose fixture starts the server and points DISPLAY at it before the test body.
 * DISPLAY belongs to the whole process, so the case without a display has to clear it first.
 */
#include "feedback/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/failure.h"
#include "feedback/feedback.h"
#include "platform/capture.h"
#include "platform/codec.h"
#include "platform/paths.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

extern char** environ;

namespace quarvel::feedback {
namespace {

// Reads a big-endian number: 00 00 01 40 gives 320. Each byte goes through unsigned char first,
// because a plain char of 0x80 or more may be negative and would fill the upper bits with ones.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | static_cast<unsigned char>(s[at + 3]);
}

struct Chunk {
  std::string type, data;
};

// The chunks of a PNG file, each CRC checked.
std::vector<Chunk> chunks(const std::string& file) {
  std::vector<Chunk> out;
  EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12 + len
  // bytes. The CRC covers type and data but not the length, hence the substring starting at at +
  // 4.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t len = be32(file, at);
    const std::string typed = file.substr(at + 4, 4 + len);
    EXPECT_EQ(be32(file, at + 8 + len), crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size()));
    out.push_back({typed.substr(0, 4), typed.substr(4)});
    at += 12 + len;
  }
  return out;
}

std::string inflate_all(const std::string& data) {
  std::string out(1 << 16, '\0');
  // Goes in as the room available and comes back as the length really written. Data that unpacks
  // to more than 65536 bytes fails the Z_OK check.
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       data.size()),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(Png, RedAndBluePixelInOneRow) {
  // BGRA: red, then blue.
  const std::string file = png(2, 1, std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8));
  const std::vector<Chunk> c = chunks(file);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].type, "IHDR");
  // Width 2, height 1, 8 bits a sample, colour type 2 (RGB without alpha), then three zero bytes.
  // The explicit length 13 is needed because the literal contains NULs.
  EXPECT_EQ(c[0].data, std::string("\0\0\0\x02\0\0\0\x01\x08\x02\0\0\0", 13));
  EXPECT_EQ(c[1].type, "IDAT");
  // One filter byte 0 for the row, then RGB: ff 00 00 is red and 00 00 ff is blue. The fourth byte
  // of each input pixel is gone.
  EXPECT_EQ(inflate_all(c[1].data), std::string("\0\xff\0\0\0\0\xff", 7));
  EXPECT_EQ(c[2].type, "IEND");
  EXPECT_EQ(c[2].data, "");
  // A 2 by 2 picture needs 2 * 2 * 4 = 16 bytes, and 5 are given.
  EXPECT_THROW(png(2, 2, "short"), Failure);
}

TEST(Png, BlankSampling) {
  struct Case {
    const char* name;
    int w, h;
    std::size_t odd_pixel;  // a pixel of another colour, or npos
    bool blank;
  };
  const std::size_t none = std::string::npos;
  // Only every n-th pixel is looked at: every 25th of 100 by 100, every 4th of 10 by 10. A
  // difference at pixel 24 or 3 therefore goes unseen, and so does one at pixel 99, since the last
  // multiple of 4 is 96.
  const Case cases[] = {
      {"one colour", 100, 100, none, true},
      {"sampled pixel differs (step 25)", 100, 100, 25, false},
      {"unsampled pixel differs", 100, 100, 24, true},
      {"small picture step 4", 10, 10, 4, false},
      {"small picture unsampled", 10, 10, 3, true},
      {"last pixel never sampled", 10, 10, 99, true},
      {"one pixel", 1, 1, none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bgra(static_cast<std::size_t>(c.w) * c.h * 4, '\x10');
    for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = static_cast<char>(i);  // the fourth byte is ignored
    // Changes only the green byte of that one pixel, from 0x10 to 0x20.
    if (c.odd_pixel != none) bgra[c.odd_pixel * 4 + 1] = '\x20';
    EXPECT_EQ(blank(bgra, c.w, c.h), c.blank);
  }
}

// Today at 09:30:05 local time.
double at_093005() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  // Lets mktime work out whether summer time holds at 09:30; the flag for the present moment may
  // differ on the day the clocks change.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

TEST(Capture, ResultRecord) {
  const double t = at_093005();
  const json r = capture_result(2, 1, std::string(8, '\x7f'), t);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "画面を取り込みました（2×1）");
  EXPECT_EQ(r["mime"], "image/png");
  EXPECT_EQ(r["width"], 2);
  EXPECT_EQ(r["height"], 1);
  const std::string name = r["name"];
  EXPECT_TRUE(name.starts_with("画面_")) << name;
  EXPECT_TRUE(name.ends_with("_093005.png")) << name;
  const std::string data = r["data"];
  ASSERT_TRUE(data.starts_with("data:image/png;base64,"));
  // 22 is the length of "data:image/png;base64,".
  EXPECT_EQ(platform::base64_decode(data.substr(22)), png(2, 1, std::string(8, '\x7f')));
}

// A virtual X display of 320 by 200 pixels for one test, ended with it.
class VirtualDisplay : public ::testing::Test {
 protected:
  // Xvfb picks a free display number itself and writes it with a newline to descriptor 3 once it
  // is ready. Reading the number is thus also the wait for the server: "99\n" becomes DISPLAY
  // ":99".
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", "320x200x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With this end closed, a server that dies early gives end of file, and the empty number fails
    // the test instead of using up the full wait.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty());
    platform::set_env_value("DISPLAY", (":" + number).c_str());
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, so pid_ may still be 0, and
    // kill(0, ...) would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid_ = 0;
};

TEST_F(VirtualDisplay, ScreenAndWindowWithoutOneOfOursTakeTheWholeScreen) {
  Feedback fb;
  for (const char* mode : {"screen", "window"}) {
    SCOPED_TRACE(mode);
    const json r = fb.capture(mode);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["message"], "画面を取り込みました（320×200）");
    EXPECT_EQ(r["width"], 320);
    EXPECT_EQ(r["height"], 200);
  }
}

// A top-level window of this process, filled with one colour, as the toolkit would make it.
xcb_window_t own_window(xcb_connection_t* c, int x, int y, int w, int h, std::uint32_t colour) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {colour};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  // The property by which an X window states the process it belongs to. The atom is created if
  // absent, as it may be on a fresh server.
  const char* name = "_NET_WM_PID";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  std::free(atom);
  xcb_map_window(c, win);
  // Width and height 0 mean up to the window's edges, so all of it is painted in the background
  // colour.
  xcb_clear_area(c, 0, win, 0, 0, 0, 0);
  return win;
}

TEST_F(VirtualDisplay, WindowModeTakesTheLargestWindowOfThisProcess) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  own_window(c, 10, 10, 60, 40, 0x0000ff);   // small, blue
  own_window(c, 100, 50, 150, 90, 0xff0000);  // large, red
  // xcb requests are queued. Waiting for this reply proves that the server has handled everything
  // sent before it, so both windows exist when the capture looks.
  auto* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  std::free(sync);
  // The callback judges whether the window's own picture is blank; answering false keeps that
  // picture.
  const platform::CaptureOutcome out = platform::capture_pixels(false, [](const platform::Pixels&) { return false; });
  ASSERT_TRUE(out.pixels.has_value()) << out.failure;
  EXPECT_EQ(out.pixels->width, 150);
  EXPECT_EQ(out.pixels->height, 90);
  // Every pixel red: blue 0, green 0, red 255.
  EXPECT_EQ(out.pixels->bgra.substr(0, 3), std::string("\0\0\xff", 3));
  // The last pixel, without its fourth byte.
  EXPECT_EQ(out.pixels->bgra.substr(out.pixels->bgra.size() - 4, 3), std::string("\0\0\xff", 3));
  // A blank own picture falls back to the screen copy of the same area.
  const platform::CaptureOutcome copy = platform::capture_pixels(false, [](const platform::Pixels&) { return true; });
  ASSERT_TRUE(copy.pixels.has_value()) << copy.failure;
  EXPECT_EQ(copy.pixels->width, 150);
  EXPECT_EQ(copy.pixels->bgra.substr(0, 3), std::string("\0\0\xff", 3));
  const json r = Feedback().capture("screen");
  EXPECT_EQ(r["width"], 320);
  xcb_disconnect(c);
}

TEST(Capture, WithoutADisplayItSaysSo) {
  // Takes away whatever an earlier fixture or the environment has set.
  platform::set_env_value("DISPLAY", std::nullopt);
  const json r = Feedback().capture("window");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("画面の取り込みは X11 の画面でだけ使えます")) << r.dump();
}

}  // namespace
}  // namespace quarvel::feedback

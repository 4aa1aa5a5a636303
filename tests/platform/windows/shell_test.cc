// The clipboard of the Windows build, read back the way any other program reads it.
#include "platform/shell.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/windows/wide.h"

namespace quarvel::platform {
namespace {

// The Unicode text on the clipboard, or nothing when it holds none.
std::optional<std::string> clipboard_text() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = narrow(chars);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(Clipboard, TextIsOnTheSystemClipboardAfterTheCall) {
  const std::string cases[] = {
      "C:\\資料\\会議メモ.txt",
      "二行目まで\r\nsecond line\nand 🎌 beyond the basic plane",
      "",
  };
  for (const std::string& text : cases) {
    ASSERT_EQ(copy_with_clipboard_tool(text), std::optional<std::string>("")) << text;
    EXPECT_EQ(clipboard_text(), std::optional<std::string>(text));
  }
}

TEST(Clipboard, HeldClipboardIsReportedNotTakenOver) {
  ASSERT_EQ(copy_with_clipboard_tool("before"), std::optional<std::string>(""));
  // Another thread's window keeps the clipboard open; the copy gives up with a message and the
  // text stays.
  std::promise<bool> held;
  std::promise<void> done;
  std::thread holder([&] {
    const HWND other = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    const bool open = other && OpenClipboard(other);
    held.set_value(open);
    done.get_future().wait();
    if (open) CloseClipboard();
    if (other) DestroyWindow(other);
  });
  const bool open = held.get_future().get();
  const std::optional<std::string> outcome = open ? copy_with_clipboard_tool("after") : std::nullopt;
  done.set_value();
  holder.join();
  ASSERT_TRUE(open);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "コピーできません: ほかのプログラムがクリップボードを使っています");
  EXPECT_EQ(clipboard_text(), std::optional<std::string>("before"));
}

}  // namespace
}  // namespace quarvel::platform

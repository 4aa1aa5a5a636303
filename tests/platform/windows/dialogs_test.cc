// The system's file dialogs (Wine's, on a virtual X display, tests/windows/on-display): another
// thread plays the user, finds the dialog by its title and answers it as a person would.
#include "platform/dialogs.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/paths.h"
#include "platform/windows/wide.h"
#include "testutil/temp_home.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

// Finds the dialog titled `title`, lets `act` fill it in, then presses `button`; should the dialog
// still be open after some seconds, presses it again, and at last cancels, so that a dialog that
// does not take the answer fails the test instead of holding it. False when no such dialog came
// within about twenty seconds.
bool answer(const std::string& title, int button, std::function<void(HWND)> act = nullptr) {
  for (int i = 0; i < 2000; ++i, Sleep(10)) {
    HWND dialog = FindWindowW(nullptr, widen(title).c_str());
    if (!dialog || !IsWindowVisible(dialog)) continue;
    Sleep(300);  // the dialog fills its lists after it shows
    if (act) act(dialog);
    for (int press = 0; press < 4 && IsWindow(dialog); ++press) {
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(press < 3 ? button : IDCANCEL, BN_CLICKED), 0);
      for (int wait = 0; wait < 200 && IsWindow(dialog); ++wait) Sleep(10);
    }
    return true;
  }
  return false;
}

// Types `text` into the dialog's file-name box, the first edit box that is shown.
void type_name(HWND dialog, const std::wstring& text) {
  HWND edit = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND w, LPARAM found) {
        wchar_t kind[32] = {};
        GetClassNameW(w, kind, 32);
        if (std::wstring(kind) != L"Edit" || !IsWindowVisible(w)) return TRUE;
        *reinterpret_cast<HWND*>(found) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&edit));
  ASSERT_NE(edit, nullptr) << "no file-name box";
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

std::string key(const std::string& path) { return path_key(normalize_path(path)); }

using Dialogs = testutil::TempHome;

TEST_F(Dialogs, SaveProposesTheNameInTheFolderAndCancelGivesNothing) {
  const fs::path folder = home() / "書き出し";
  fs::create_directories(folder);
  bool shown = false;
  std::thread user([&] { shown = answer("FAQ を書き出す先", IDOK); });
  const std::optional<std::string> chosen = system_save_file("FAQ を書き出す先", folder, "faq_20261218.zip", "");
  user.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(key(*chosen), key(narrow((folder / "faq_20261218.zip").wstring())));

  std::thread canceller([&] { shown = answer("FAQ を書き出す先", IDCANCEL); });
  EXPECT_FALSE(system_save_file("FAQ を書き出す先", folder, "faq.zip", ""));
  canceller.join();
  EXPECT_TRUE(shown);
}

TEST_F(Dialogs, OpenGivesTheFileTheUserNamed) {
  const fs::path picture = home() / "画像" / "図 1.png";
  fs::create_directories(picture.parent_path());
  std::ofstream(picture) << "png";
  const std::string path = narrow(picture.wstring());
  bool shown = false;
  std::thread user([&] { shown = answer("添える画像を選んでください", IDOK, [&](HWND d) { type_name(d, widen(path)); }); });
  const std::vector<std::string> chosen =
      system_pick_files("添える画像を選んでください", {{"Image (*.png)", {"*.png"}}, {"All files (*.*)", {"*"}}}, true, "");
  user.join();
  ASSERT_TRUE(shown);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(key(chosen[0]), key(path));
}

TEST_F(Dialogs, FolderPickGivesTheFolderTheUserNamed) {
  const fs::path folder = home() / "資料";
  fs::create_directories(folder);
  bool shown = false;
  std::thread user([&] {
    shown = answer("対象にするフォルダを選んでください", IDOK, [&](HWND d) { type_name(d, folder.wstring()); });
  });
  const std::optional<std::string> chosen =
      system_pick_folder("対象にするフォルダを選んでください", narrow(folder.wstring()), "");
  user.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(key(*chosen), key(narrow(folder.wstring())));
}

}  // namespace
}  // namespace quarvel::platform

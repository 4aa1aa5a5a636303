// Handing files to other programs on Windows: opening through the shell's own call with a program
// registered the way installers register theirs, showing in Explorer, and the clipboard, read
// back the way any other program reads it.
#include "platform/shell.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"
#include "testutil/temp_home.h"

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

// Registers the file types of the opening tests in the shell's classes (Wine 8 does not merge the
// user's own classes into them, Windows writes there for the user), named after the test process
// so that tests running side by side keep to their own: `opened_ext_` opened by the recorder, which
// writes the path it got into `log_`; `named_ext_` with a name but no program; `none_ext_` unknown.
class Opening : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    log_ = home() / "opened.txt";
    std::wstring recorder = widen(OPEN_RECORDER);
    for (wchar_t& c : recorder) c = c == L'/' ? L'\\' : c;
    set(widen(opened_ext_), widen(opened_class_));
    set(widen(opened_class_), L"Kelmora の試験ファイル");
    set(widen(opened_class_ + "\\shell\\open\\command"), L"\"" + recorder + L"\" \"" + log_.wstring() + L"\" \"%1\"");
    // An address scheme handled by the recorder too.
    set(widen(scheme_), L"URL:Kelmora test");
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, widen(scheme_).c_str(), L"URL Protocol", REG_SZ, L"", sizeof(wchar_t)),
              ERROR_SUCCESS);
    set(widen(scheme_ + "\\shell\\open\\command"), L"\"" + recorder + L"\" \"" + log_.wstring() + L"\" \"%1\"");
    set(widen(named_ext_), widen(named_class_));
    set(widen(named_class_), L"名前だけの種類");
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
  void TearDown() override {
    for (const std::string& key : {opened_ext_, opened_class_, named_ext_, named_class_, scheme_}) {
      RegDeleteTreeW(HKEY_CLASSES_ROOT, widen(key).c_str());
    }
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    TempHome::TearDown();
  }
  static void set(const std::wstring& key, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // The paths the recorder was given, one a line, once it was given `count` (waits up to a minute,
  // since starting a program under load can take seconds).
  std::string opened(int count) const {
    std::string text;
    for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::error_code ec;
      if (!std::filesystem::exists(log_, ec)) continue;
      text = testutil::read_file(log_);
      if (std::count(text.begin(), text.end(), '\n') >= count) break;
    }
    return text;
  }
  bool anything_opened() const { return std::filesystem::exists(log_); }

  const std::string id_ = std::to_string(GetCurrentProcessId());
  const std::string opened_ext_ = ".kelmoraopen" + id_, opened_class_ = "Kelmora.Opened" + id_;
  const std::string named_ext_ = ".kelmoranamed" + id_, named_class_ = "Kelmora.Named" + id_;
  const std::string none_ext_ = ".kelmoranone" + id_;
  const std::string scheme_ = "kelmoratest" + id_;
  std::filesystem::path log_;
};

TEST_F(Opening, FilesAndAddressesGoToTheProgramsRegisteredForThem) {
  // Characters the command interpreter would take specially stay part of the one path.
  const std::string path = path_text(write("資料 & 100%\\会議 メモ (1) ^;" + opened_ext_, "x").string());
  EXPECT_EQ(shell_open(path), "");
  EXPECT_EQ(opened(1), path + "\n");

  const OpenOutcome outcome = open_with_default_program(path, 20);
  EXPECT_GT(outcome.code, 32);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(opened(2), path + "\n" + path + "\n");

  // An address goes to the program registered for its scheme.
  const std::string uri = scheme_ + ":faq/%E8%B3%87%E6%96%99?x=1&y=2";
  EXPECT_EQ(open_uri(uri), "");
  EXPECT_EQ(opened(3), path + "\n" + path + "\n" + uri + "\n");
  EXPECT_EQ(open_uri("kelmoranoscheme" + id_ + ":x"),
            "この種類のアドレスを開くプログラムが決まっていません: kelmoranoscheme" + id_ + ":x");
}

TEST_F(Opening, NoProgramForTheTypeIsSaidWithTheTypeAndNothingOpens) {
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"メモ" + none_ext_, "「" + none_ext_ + "」のファイル"},
      {"名前だけ" + named_ext_, "「" + named_ext_ + "」のファイル（名前だけの種類）"},
      {"拡張子なし", "拡張子のないファイル"},
  };
  for (const Case& c : cases) {
    const std::string path = path_text(write(c.name, "x").string());
    EXPECT_EQ(shell_open(path), c.message + "を開くプログラムが決まっていません。Windows の設定（既定のアプリ）で、"
                                            "この種類を開くプログラムを選んでください")
        << c.name;
    const OpenOutcome outcome = open_with_default_program(path, 20);
    EXPECT_LE(outcome.code, 32) << c.name;
    EXPECT_NE(outcome.failure.find("を開くプログラムが決まっていません"), std::string::npos) << outcome.failure;
  }
  const std::string missing = path_text((home() / os_path("無い" + opened_ext_)).string());
  EXPECT_EQ(shell_open(missing), "見つかりません: " + missing);
  EXPECT_FALSE(anything_opened());
}

// The Explorer processes this process started.
std::set<DWORD> started_explorers() {
  std::set<DWORD> found;
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0) {
      found.insert(entry.th32ProcessID);
    }
  }
  return found;
}

// Ends the Explorer processes started since `before` (they would outlive the test and hold its
// output open) and tells how many there were.
int end_new_explorers(const std::set<DWORD>& before) {
  int ended = 0;
  for (DWORD id : started_explorers()) {
    if (before.contains(id)) continue;
    const Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (process.ok() && TerminateProcess(process.get(), 0)) {
      WaitForSingleObject(process.get(), 5000);
      ++ended;
    }
  }
  return ended;
}

TEST_F(Opening, ExplorerShowsFilesAndFoldersAndSaysWhatItCannotShow) {
  // Wine's desktop is an Explorer process too, started with the first window: up before counting.
  GetDesktopWindow();
  const std::set<DWORD> before = started_explorers();
  const std::string file = path_text(write("表示 する\\メモ.txt", "x").string());
  EXPECT_EQ(show_in_file_manager(file, false), "");
  EXPECT_EQ(end_new_explorers(before), 1);
  EXPECT_EQ(show_in_file_manager(path_text((home() / os_path("表示 する")).string()), true), "");
  EXPECT_EQ(end_new_explorers(before), 1);
  const std::string missing = path_text((home() / os_path("無いフォルダ") / "メモ.txt").string());
  const std::string answer = show_in_file_manager(missing, false);
  EXPECT_TRUE(answer.starts_with("エクスプローラーで表示できませんでした（")) << answer;
  EXPECT_TRUE(answer.ends_with("）: " + missing)) << answer;
  EXPECT_EQ(end_new_explorers(before), 0);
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

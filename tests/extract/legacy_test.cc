/*
 * Runs LegacyReader against an office suite in separate processes, checking the text it returns,
 * the failures it throws and the life of the processes it starts. read() takes a kind, a path, a
 * time-out in seconds and a character limit, and keeps one instance per kind for later files. Some
 * tests use the installed LibreOffice on real files; those about hanging and crashing use a fake
 * office that reacts to the file name. Tests that start an office through the reader, except the
 * network one, end by checking that none of its processes remain, after close() or the reader's
 * destruction.
 */
#include "extract/legacy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/failure.h"
#include "testutil/office_processes.h"
#include "testutil/temp_home.h"

namespace quarvel::extract {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path FIXTURES =
    std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/legacy";

std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

// The failure message of reading `path`, or "<read>" when it was read.
std::string failure_of(LegacyReader& reader, const std::string& kind, const std::string& path,
                       int timeout = 60) {
  // Only Failure is caught. Another exception leaves this function and fails the test, so "<read>"
  // means that read() really returned.
  try {
    reader.read(kind, path, timeout, 100000);
    return "<read>";
  } catch (const Failure& f) {
    return f.what();
  }
}

// Waits up to a minute for every office process of this test process to be gone.
bool office_processes_gone() {
  // 600 rounds of 100 ms make the minute. Polling is needed because a process may take a moment to
  // disappear after the reader has let go of it.
  for (int i = 0; i < 600; ++i) {
    if (testutil::our_office_processes().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

using LegacyRead = testutil::TempHome;

TEST_F(LegacyRead, RealFilesOfEveryKindWithOneInstancePerKind) {
  LegacyReader reader;
  struct Case {
    std::string kind, file, text;
  };
  const std::vector<Case> cases = {
      {"word", "report.doc",
       "古い形式の報告書です。\nLegacy report for the board.\n表の項目\ncell two\n最後の段落。\n"},
      {"word", "report.rtf",
       "古い形式の報告書です。\nLegacy report for the board.\n表の項目\ncell two\n最後の段落。\n"},
      // Sheet headings, rows of non-empty values joined by tabs, a row of blanks left out, a
      // single-cell sheet and an empty sheet.
      {"excel", "sheets.xls",
       "[シート] 売上\n支店\t金額\t率\n東京\t1200\t0.25\n大阪\t未定\n[シート] One\nonly "
       "cell\n[シート] 空のシート"},
      // Slides counted from 1; the second has a shape without text; notes are not read.
      {"ppt", "slides.ppt",
       "[スライド 1]\n第一四半期の報告\n[スライド 2]\n[スライド 3]\nQuarterly results\n売上は増加"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(reader.read(c.kind, fixture(c.file), 120, 100000), c.text);
  }
  EXPECT_EQ(reader.read("word", fixture("report.doc"), 120, 100000), cases[0].text) << "reused";
  // Five reads, three of them of Word files, and still one instance for each kind. Comparing the
  // whole map also shows that no other kind was started.
  const std::map<std::string, int> started = {{"excel", 1}, {"ppt", 1}, {"word", 1}};
  EXPECT_EQ(reader.instances_started(), started);
  // The instances stay alive between files, so some must still be running here; otherwise the
  // check after close() would prove nothing.
  EXPECT_FALSE(testutil::our_office_processes().empty());
  reader.close();
  EXPECT_TRUE(office_processes_gone());
}

TEST_F(LegacyRead, BadInputsEndAsTheirOwnFailureAndTheNextFileIsRead) {
  // A name with blanks, quotes, "$" and a leading "-" reaches the office as it is.
  const std::filesystem::path odd = home() / "-odd name 'q' \"dq\" $HOME.doc";
  std::filesystem::copy_file(fixture("report.doc"), odd);
  const std::string broken =
      "開けませんでした（壊れているか、パスワードで保護されているか、形式が違います）";
  LegacyReader reader;
  struct Case {
    std::string kind, file, failure;
  };
  // One reader serves the whole list, so each failure must leave it able to read the next file.
  // The report.doc given as "excel" does open, but as a text document, and therefore gets a
  // message of its own.
  const std::vector<Case> cases = {
      {"word", fixture("locked.doc"), "FormatError: " + broken},
      {"excel", fixture("locked.xls"), "FormatError: " + broken},
      {"excel", fixture("truncated.xls"), "FormatError: " + broken},
      {"word", (home() / "deleted.doc").string(), "FileError: ファイルが見つかりません"},
      {"excel", fixture("report.doc"), "FormatError: 表計算の文書として開けませんでした"},
      {"word", odd.string(), "<read>"},
      {"word", fixture("plain_text.doc"), "<read>"},
      {"word", fixture("jis.doc"), "<read>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The bound of 40 seconds lies below the 60 that failure_of() passes by default, so a failure
    // that came from the time-out would be noticed.
    const auto t0 = Clock::now();
    EXPECT_EQ(failure_of(reader, c.kind, c.file), c.failure);
    // A protected file fails at once, without waiting for the time-out.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(40));
  }
  // substr() counts bytes: eleven characters of three bytes each make 33. The heading below has
  // 19: fifteen for its five Japanese characters, and four for the brackets, the blank and the
  // line end.
  EXPECT_EQ(reader.read("word", odd.string(), 60, 100000).substr(0, 33), "古い形式の報告書です。");
  EXPECT_EQ(reader.read("word", fixture("plain_text.doc"), 60, 100000),
            "ただのテキストです plain text in a doc\n");
  EXPECT_EQ(reader.read("excel", fixture("sheets.xls"), 60, 100000).substr(0, 19),
            "[シート] 売上\n");
  reader.close();
  EXPECT_TRUE(office_processes_gone());
}

// Counts connections to a port on 127.0.0.1 until it is destroyed.
class Listener {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname()
  // reports it. The thread starts last, when the socket is listening and the port is known.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait ends after 100 ms at the latest, so that the loop sees stop_ even when nobody
        // connects. A connection is counted and closed unanswered.
        if (::poll(&p, 1, 100) > 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++count_;
            ::close(c);
          }
        }
      }
    });
  }
  ~Listener() {
    // The order matters: the thread must have ended before the descriptor is closed, as it still
    // polls and accepts on it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }
  void reset() { count_ = 0; }

 private:
  int fd_;
  int port_ = 0;
  // Written by one thread and read by another, hence atomic, like the counter.
  std::atomic<bool> stop_ = false;
  std::atomic<int> count_ = 0;
  std::thread thread_;
};

// Files in a registered folder may be anybody's: reading them must not make the office reach out,
// neither for a web page saved under an old Office name nor for a real document's linked picture.
TEST_F(LegacyRead, ReadingReachesNoNetwork) {
  Listener web;
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  const std::string page = "<html><head><link rel=\"stylesheet\" href=\"" + base + "/s.css\"></head><body><p>" +
                           "linked picture</p><img src=\"" + base + "/i.png\"></body></html>";
  write("web.doc", page);
  write("linked.html", page);
  // A real Word file that links its picture from the web, written by the office itself.
  const std::string convert = "soffice -env:UserInstallation=file://" + (home() / "convert").string() +
                              " --headless --convert-to 'doc:MS Word 97' --outdir " + home().string() + " " +
                              (home() / "linked.html").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  ASSERT_TRUE(std::filesystem::exists(home() / "linked.doc"));
  // The conversion may itself fetch the page's style sheet and picture. The pause lets late
  // connections arrive before the count goes back to zero, so that only the reader's own are
  // counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  web.reset();

  LegacyReader reader;
  EXPECT_EQ(failure_of(reader, "word", (home() / "web.doc").string()),
            "FormatError: 開けませんでした（壊れているか、パスワードで保護されているか、形式が違います）");
  EXPECT_EQ(reader.read("word", (home() / "linked.doc").string(), 120, 100000).substr(0, 14), "linked picture");
  reader.close();
  // Late connections get time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(web.count(), 0);
}

TEST_F(LegacyRead, AHangingOfficeIsEndedAfterTheTimeOutAndTheNextFileIsRead) {
  // Stands for an office the user has open. It must survive both the time-out and the end of the
  // reader, so the reader may end only processes it started.
  const int users_office = testutil::start_users_office();
  ASSERT_GT(users_office, 0);
  {
    LegacyReader reader(testutil::fake_office());
    EXPECT_EQ(reader.read("ppt", "/data/a.ppt", 10, 1000), "fake ppt text of a.ppt");
    // Taken while the instance is idle, to compare with what the time-out ends: both processes
    // must be gone by the time the failure is returned.
    const std::vector<int> before = testutil::our_office_processes();
    ASSERT_EQ(before.size(), 2u) << "the office and its helper";

    const auto t0 = Clock::now();
    EXPECT_EQ(
        failure_of(reader, "ppt", "/data/hang.ppt", 2),
        "2 秒たっても読み終わらないので打ち切りました（パスワードの確認などで止まった可能性）");
    EXPECT_GE(Clock::now() - t0, std::chrono::seconds(2));
    for (int pid : before) EXPECT_FALSE(testutil::process_alive(pid)) << pid;
    EXPECT_TRUE(testutil::process_alive(users_office)) << "never ends an office it did not start";

    const std::string log = log_text();
    const std::regex line(
        R"(\[legacy\] 時間切れのため (fake_office|python3)（PID (\d+)）を止めました)");
    // The second group of the pattern is the PID. Both lists are sorted because the order of
    // ending need not be the order of listing; equality then means one log line for each process
    // and none for the user's office.
    std::vector<int> ended;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      ended.push_back(std::stoi((*it)[2]));
    }
    std::sort(ended.begin(), ended.end());
    std::vector<int> expected = before;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected) << log;

    EXPECT_EQ(reader.read("ppt", "/data/b.ppt", 10, 1000), "fake ppt text of b.ppt");
    EXPECT_EQ(failure_of(reader, "ppt", "/data/fail.ppt"), "FakeError: no good");
    EXPECT_EQ(reader.instances_started().at("ppt"), 2) << "a fresh instance after the time-out";
  }
  // Nothing called close() here: the reader's destructor, at the end of the block, has to end the
  // second instance.
  EXPECT_TRUE(office_processes_gone());
  EXPECT_TRUE(testutil::process_alive(users_office));
  testutil::end_users_office(users_office);
}

// The office process of this test's reader, found by its image name among ours.
int our_office_pid(const std::string& image) {
  // Linux cuts the name in comm to 15 characters, so a longer image name would never match. A
  // process that has gone since the listing gives no line and is passed over.
  for (int pid : testutil::our_office_processes()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == image) return pid;
  }
  return -1;
}

TEST_F(LegacyRead, AnOfficeEndedFromOutsideIsReplacedForTheNextFile) {
  LegacyReader reader;
  const std::string text = reader.read("word", fixture("plain_text.doc"), 120, 100000);
  EXPECT_EQ(text, "ただのテキストです plain text in a doc\n");
  const int office = our_office_pid("soffice.bin");
  // This check also guards the next line: kill() with -1, the "not found" result, would signal
  // every process the user may signal.
  ASSERT_GT(office, 0);
  ASSERT_EQ(kill(office, SIGKILL), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.read("word", fixture("plain_text.doc"), 120, 100000), text) << i;
  }
  // The first read after the kill starts the replacement and the other two reuse it, so the count
  // is two, not four.
  EXPECT_EQ(reader.instances_started().at("word"), 2);
  reader.close();
  EXPECT_TRUE(office_processes_gone());
}

// An office that dies during a read gets a second try on a new instance; only a second death is
// reported as the file's own failure.
TEST_F(LegacyRead, AFileThatEndsTheOfficeTwiceIsItsOwnFailureAndTheRestAreRead) {
  LegacyReader reader(testutil::fake_office());
  EXPECT_EQ(reader.read("word", "/data/a.doc", 10, 1000), "fake word text of a.doc");
  EXPECT_EQ(failure_of(reader, "word", "/data/crash.doc", 10),
            "OfficeError: LibreOffice がこのファイルを読む途中で 2 "
            "回続けて止まりました（ファイルが壊れている可能性）");
  EXPECT_EQ(reader.read("word", "/data/b.doc", 10, 1000), "fake word text of b.doc");
  // The first instance, its replacement for the second try, and a fresh one for the next file.
  EXPECT_EQ(reader.instances_started().at("word"), 3);
  // A failure of the file alone keeps the instance.
  EXPECT_EQ(failure_of(reader, "word", "/data/fail.doc", 10), "FakeError: no good");
  EXPECT_EQ(reader.read("word", "/data/c.doc", 10, 1000), "fake word text of c.doc");
  EXPECT_EQ(reader.instances_started().at("word"), 3);
  reader.close();
  EXPECT_TRUE(office_processes_gone());
}

TEST_F(LegacyRead, WithoutAnOfficeSuiteNothingIsAvailable) {
  platform::OfficeProgram none = testutil::fake_office();
  none.office = (home() / "no-such-office").string();
  EXPECT_FALSE(platform::office_available(none));
  EXPECT_TRUE(platform::office_available(testutil::fake_office()));
  platform::OfficeProgram no_uno = testutil::fake_office();
  // The office program itself still exists here, so the missing file in needs alone makes the
  // suite unavailable.
  no_uno.needs = {(home() / "uno.py").string()};
  EXPECT_FALSE(platform::office_available(no_uno));
}

}  // namespace
}  // namespace quarvel::extract

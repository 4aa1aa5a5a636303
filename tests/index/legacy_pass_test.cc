/*
 * Checks the pass that reads old Office files (.doc, .rtf, .xls, .ppt) at the end of a run. Most
 * tests save rows as pending, build the matching LegacyItem list and hand it to index_legacy()
 * with an Indexer, whose status shows the progress and which carries the cancel. The office
 * program can be passed in, so a test uses a fake one, one whose path does not exist, or the
 * default. Afterwards status, note and body are read back from the database, and several tests
 * check that no office process of ours is left.
 */
#include "index/legacy_pass.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "extract/budget.h"
#include "extract/legacy.h"
#include "index/kinds.h"
#include "platform/paths.h"
#include "testutil/index_fixture.h"
#include "testutil/office_processes.h"

namespace quarvel::index {
namespace {

using Row = std::pair<std::string, std::string>;

// The originals stay in the source tree; the tests copy them into docs/ and work on the copies.
const std::filesystem::path FIXTURES =
    std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/legacy";

// Polls 600 times at 100 ms, about a minute, so processes that are still shutting down get time to
// go. It returns false on a time-out and leaves the failing to the caller's EXPECT_TRUE.
bool office_processes_gone() {
  for (int i = 0; i < 600; ++i) {
    if (testutil::our_office_processes().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Puts rows into the pending state without a scan, so that index_legacy() can be called directly
// with a list the test controls.
class LegacyPass : public testutil::IndexFixture {
 protected:
  // Saves `names` (files in docs/, written with a line of text) as pending, as the scan does,
  // and returns them as legacy items.
  std::vector<LegacyItem> pending(const std::vector<std::string>& names) {
    settings::Settings cfg = settings::read_ini();
    Con con = connect(cfg);
    std::vector<LegacyItem> items;
    for (const std::string& name : names) {
      const std::string path = docs() + "/" + name;
      const std::string text = "本文 " + name + "\n";
      write("docs/" + name, text);
      // Size and mtime on disk equal those saved in the row, so a later run_index() finds the file
      // unchanged and takes it up only if its row is still pending.
      testutil::set_mtime(platform::os_path(path), 1700000000);
      // The name must contain a dot, or substr() throws on npos. An ending other than .xls and
      // .ppt, such as .doc or .rtf, counts as word.
      const std::string ext = name.substr(name.rfind('.'));
      std::string kind = ext == ".xls" ? "excel" : ext == ".ppt" ? "ppt" : "word";
      const auto size = static_cast<std::int64_t>(text.size());
      save(con, std::nullopt, path, docs(), kind, size, 1700000000.0, STATUS_PENDING, PENDING_NOTE,
           "");
      items.push_back({path, docs(), kind, size, 1700000000.0});
    }
    // Committed before returning, so that the connection a test opens next sees the rows.
    con.commit();
    return items;
  }

  // Copies fixtures into docs/ and saves them as pending, as the scan does.
  std::vector<LegacyItem> pending_copies(const std::vector<std::string>& names) {
    std::vector<LegacyItem> items;
    settings::Settings cfg = settings::read_ini();
    Con con = connect(cfg);
    for (const std::string& name : names) {
      const std::filesystem::path path = home() / "docs" / name;
      std::filesystem::copy_file(FIXTURES / name, path, std::filesystem::copy_options::overwrite_existing);
      const std::string ext = name.substr(name.rfind('.'));
      const std::string kind = ext == ".xls" ? "excel" : ext == ".ppt" ? "ppt" : "word";
      const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
      save(con, std::nullopt, path.string(), docs(), kind, size, 1700000000.0, STATUS_PENDING, PENDING_NOTE, "");
      items.push_back({path.string(), docs(), kind, size, 1700000000.0});
    }
    con.commit();
    return items;
  }

  // Joins on the row id that files and docs_store share. The name is pasted into the SQL text, so
  // it must not contain a single quote.
  std::string body_of(const std::string& name) const {
    return one(
        "SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = "
        "'" +
        name + "'");
  }
};

TEST_F(LegacyPass, RealFilesAreReadAtTheEndOfTheRunAndAnUnchangedRunUpdatesNothing) {
  for (const char* name : {"report.doc", "report.rtf", "sheets.xls", "slides.ppt", "locked.doc"}) {
    std::filesystem::copy_file(FIXTURES / name, home() / "docs" / name);
  }
  write("docs/note.txt", "テキスト");
  IndexStatus s = run_index();
  auto r = rows();
  EXPECT_EQ(r["report.doc"], Row("ok", ""));
  EXPECT_EQ(r["report.rtf"], Row("ok", ""));
  EXPECT_EQ(r["sheets.xls"], Row("ok", ""));
  EXPECT_EQ(r["slides.ppt"], Row("ok", ""));
  EXPECT_EQ(r["locked.doc"],
            Row("error",
                "FormatError: "
                "開けませんでした（壊れているか、パスワードで保護されているか、形式が違います）"));
  // substr() counts bytes: nine Japanese characters of 3 bytes each and five ASCII ones make 32.
  EXPECT_EQ(body_of("sheets.xls").substr(0, 32), "[シート] 売上\n支店\t金額");
  EXPECT_EQ(body_of("slides.ppt").substr(0, 17), "[スライド 1]\n");
  EXPECT_EQ(body_of("report.rtf").substr(0, 33), "古い形式の報告書です。");
  // Five old files and note.txt. The locked one counts as added and as an error, and it is also
  // among the five done.
  EXPECT_EQ(s.added, 6);
  EXPECT_EQ(s.errors, 1);
  EXPECT_EQ(s.legacy_total, 5);
  EXPECT_EQ(s.legacy_done, 5);
  EXPECT_TRUE(s.legacy_started.has_value());
  EXPECT_NE(log_text().find("古い Office 5 件"), std::string::npos);
  EXPECT_TRUE(office_processes_gone());

  // The row of locked.doc is an error and no longer pending, so the file is not tried again. The
  // message counts only what this run met, hence 0 unreadable.
  IndexStatus again = run_index();
  EXPECT_TRUE(std::regex_match(
      again.message,
      std::regex(R"(索引を更新しました（追加 0／更新 0／削除 0／読めない 0・\d+ 秒）)")))
      << again.message;
  EXPECT_EQ(again.legacy_total, 0);
}

TEST_F(LegacyPass, EachFileEndsWithItsOwnStatusAndAHangIsEndedAfterTheTimeOut) {
  ini("office_timeout_sec = 10\nmax_chars = 10000\n");
  // Plays an office the user has open. Ending our own hung office must not end this one, so it is
  // checked to be alive before the test closes it.
  const int users_office = testutil::start_users_office();
  // The texts differ only by the file name, so the fake office's different outcomes hang on the
  // names. next.ppt comes right after hang.ppt to show that reading goes on once the hung office
  // has been ended.
  std::vector<LegacyItem> items =
      pending({"hang.ppt", "next.ppt", "fail.xls", "long.doc", "blank.doc"});
  // A file deleted between planning and reading, whose row is still there.
  std::vector<LegacyItem> deleted = pending({"gone.doc"});
  std::filesystem::remove(home() / "docs" / "gone.doc");
  // The order is now hang, next, gone, fail, long, blank, which is why long.doc is items[4]
  // further down.
  items.insert(items.begin() + 2, deleted[0]);
  const settings::Settings cfg = settings::read_ini();
  Indexer ix;
  Con con = connect(cfg);
  index_legacy(ix, con, cfg, items, testutil::fake_office());

  auto r = rows();
  EXPECT_EQ(
      r["hang.ppt"],
      Row("error",
          "10 秒たっても読み終わらないので打ち切りました（パスワードの確認などで止まった可能性）"));
  EXPECT_EQ(r["next.ppt"], Row("ok", ""));
  EXPECT_EQ(body_of("next.ppt"), "fake ppt text of next.ppt");
  EXPECT_EQ(r["fail.xls"], Row("error", "FakeError: no good"));
  EXPECT_EQ(r["long.doc"], Row("partial", extract::partial_note(cfg, items[4].size)));
  EXPECT_EQ(one("SELECT chars FROM files WHERE name = 'long.doc'"), "10000");
  EXPECT_EQ(r["blank.doc"], Row("empty", "文字がありません"));
  // Checked before the office program is given the name, as every other file is.
  EXPECT_EQ(r["gone.doc"], Row("error", "ファイルを開けません: ファイルまたはフォルダが見つかりません"));
  EXPECT_EQ(one("SELECT count(*) FROM files"), "6");
  const IndexStatus s = ix.status();
  EXPECT_EQ(s.phase, "古い Office を読んでいます");
  // The errors are hang.ppt, gone.doc and fail.xls. Partial and empty results are not errors, yet
  // all six files count as done.
  EXPECT_EQ(s.errors, 3);
  EXPECT_EQ(s.legacy_done, 6);
  const std::string log = log_text();
  std::ptrdiff_t lines = 0;
  // The ++at moves past the start of the last match; without it find() would return the same
  // position for ever.
  for (std::size_t at = 0; (at = log.find("[legacy] 時間切れのため ", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 2) << "the office and its helper, once each\n" << log;
  EXPECT_TRUE(office_processes_gone());
  EXPECT_TRUE(testutil::process_alive(users_office));
  testutil::end_users_office(users_office);
}

TEST_F(LegacyPass, AStopLeavesTheRestPendingAndTheNextRunReadsThem) {
  std::vector<LegacyItem> items = pending({"slow1.doc", "slow2.doc", "c.doc", "d.doc"});
  const settings::Settings cfg = settings::read_ini();
  Indexer ix;
  // index_legacy() blocks this thread, so the cancel has to come from another one. It comes once
  // slow1.doc is done; slow2.doc is still finished, and the two after it are left.
  std::thread stopper([&] {
    for (int i = 0; i < 60000 && ix.status().legacy_done < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ix.cancel();
  });
  {
    Con con = connect(cfg);
    index_legacy(ix, con, cfg, items, testutil::fake_office());
  }
  stopper.join();
  auto r = rows();
  EXPECT_EQ(r["slow1.doc"].first, "ok");
  EXPECT_EQ(r["slow2.doc"].first, "ok");
  EXPECT_EQ(r["c.doc"], Row("pending", std::string(PENDING_NOTE)));
  EXPECT_EQ(r["d.doc"], Row("pending", std::string(PENDING_NOTE)));
  // legacy_done reaches 4 although two files stay pending, so it must not be taken for the number
  // of files read.
  EXPECT_EQ(ix.status().legacy_done, 4);
  EXPECT_TRUE(office_processes_gone());

  // The next run (with the real office) reads only what was left pending.
  IndexStatus next = run_index();
  EXPECT_EQ(next.legacy_total, 2);
  // Updated and not added, because the pending rows exist already. slow1.doc and slow2.doc are
  // unchanged and are left alone.
  EXPECT_EQ(next.updated, 2);
  EXPECT_EQ(rows()["c.doc"], Row("ok", ""));
  EXPECT_EQ(body_of("d.doc"), "本文 d.doc\n");
}

TEST_F(LegacyPass, OurReadersReadEveryKindWithoutTheOfficeSuite) {
  std::vector<LegacyItem> items =
      pending_copies({"report.doc", "report.rtf", "sheets.xls", "slides.ppt", "notes.doc", "locked.doc"});
  const settings::Settings cfg = settings::read_ini();
  Indexer ix;
  {
    Con con = connect(cfg);
    // No office suite at all: whatever is read here is read by our own readers.
    platform::OfficeProgram none = testutil::fake_office();
    none.office = (home() / "no-office").string();
    index_legacy(ix, con, cfg, items, none);
  }
  auto r = rows();
  for (const char* name : {"report.doc", "report.rtf", "sheets.xls", "slides.ppt", "notes.doc"}) {
    EXPECT_EQ(r[name], Row("ok", "")) << name;
  }
  // Protected: no reader would open it, so it keeps its own reason.
  EXPECT_EQ(r["locked.doc"], Row("error", "Word 97-2003 の文書 がパスワードで保護されているため読めません"));
  EXPECT_EQ(body_of("sheets.xls").substr(0, 32), "[シート] 売上\n支店\t金額");
  EXPECT_EQ(body_of("report.rtf"), "古い形式の報告書です。\nLegacy report for the board.\n表の項目\ncell two\n最後の段落。\n");
  EXPECT_EQ(ix.status().errors, 1);
  // Checked without waiting: with no office to start, the list has to be empty at once.
  EXPECT_TRUE(testutil::our_office_processes().empty());
}

TEST_F(LegacyPass, TheTextIsNormalisedWholeAndThenCut) {
  ini("max_chars = 10000\n");
  // 300 lines of 50 half-width "ﾀﾞ": 30,300 characters read, 15,300 after NFKC.
  std::string rtf = "{\\rtf1\\ansi ";
  for (int line = 0; line < 300; ++line) {
    // The two escapes are half-width ﾀ and its voicing mark; the ? after each is the RTF fallback
    // character, which a reader that knows the escape skips. NFKC joins the pair into one ダ, so a
    // line with its break shrinks from 101 characters to 51.
    for (int i = 0; i < 50; ++i) rtf += "\\u65408?\\u65438?";
    rtf += "\\par\n";
  }
  rtf += "}";
  std::vector<LegacyItem> items = pending({"kana.rtf"});
  write("docs/kana.rtf", rtf);
  // pending() wrote a short text that has just been replaced, so the item's size is brought in
  // line; the expected note is built from the same size.
  items[0].size = static_cast<std::int64_t>(rtf.size());
  const settings::Settings cfg = settings::read_ini();
  Indexer ix;
  {
    Con con = connect(cfg);
    index_legacy(ix, con, cfg, items, testutil::fake_office());
  }
  EXPECT_EQ(rows()["kana.rtf"], Row("partial", extract::partial_note(cfg, items[0].size)));
  // Cutting the raw text at 10,000 would keep 99 lines and one character, only 5,050 after NFKC.
  // The full 10,000 prove that normalising came first.
  EXPECT_EQ(one("SELECT chars FROM files WHERE name = 'kana.rtf'"), "10000");
  const std::string body = body_of("kana.rtf");
  // 10,000 is 196 lines of 51 characters plus 4, so the cut falls inside a row of ダ. The search
  // for U+FFFD, written as its three bytes, shows that no character was split.
  EXPECT_TRUE(body.ends_with("ダ")) << body.substr(body.size() - 12);
  EXPECT_EQ(body.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(body.substr(0, 6), "ダダ");
}

TEST_F(LegacyPass, AnOfficeEndedFromOutsideIsReplacedAndTheRestAreRead) {
  // Files our readers refuse (text under an old name), which the office reads as text.
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("text" + std::to_string(i) + ".doc");
  std::vector<LegacyItem> items = pending(names);
  const settings::Settings cfg = settings::read_ini();
  Indexer ix;
  int ended = 0;
  std::thread ender([&] {
    // With 4 of 12 files done the office is running and has work left. Only the process named
    // soffice.bin is killed, so the count in ended is 1 and other processes of ours are left to
    // the pass.
    for (int i = 0; i < 240000 && ix.status().legacy_done < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int pid : testutil::our_office_processes()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string image;
      if (std::getline(comm, image) && image == "soffice.bin" && kill(pid, SIGKILL) == 0) ++ended;
    }
  });
  {
    Con con = connect(cfg);
    index_legacy(ix, con, cfg, items);
  }
  ender.join();
  // Read after join(), so the two threads do not race for it. With 0 the rest of the test would
  // prove nothing.
  ASSERT_EQ(ended, 1) << "the office was ended during the pass";
  auto r = rows();
  // This includes whichever file was in hand when the office was killed: it too must end as ok and
  // not as an error.
  for (const std::string& name : names) EXPECT_EQ(r[name], Row("ok", "")) << name;
  EXPECT_EQ(body_of("text11.doc"), "本文 text11.doc\n");
  EXPECT_EQ(ix.status().errors, 0);
  EXPECT_TRUE(office_processes_gone());
}

TEST_F(LegacyPass, WithoutAnOfficeSuiteEveryFileIsAnErrorAndIsNotTriedAgainUnchanged) {
  std::vector<LegacyItem> items = pending({"a.doc", "b.xls"});
  const settings::Settings cfg = settings::read_ini();
  Indexer ix;
  {
    Con con = connect(cfg);
    platform::OfficeProgram none = testutil::fake_office();
    none.office = (home() / "no-office").string();
    index_legacy(ix, con, cfg, items, none);
  }
  EXPECT_EQ(rows()["a.doc"], Row("error", platform::no_office_note()));
  EXPECT_EQ(rows()["b.xls"], Row("error", platform::no_office_note()));
  EXPECT_EQ(ix.status().errors, 2);
  EXPECT_EQ(ix.status().legacy_done, 2);
  // Unchanged files that are no longer pending are not tried again: nothing is updated.
  IndexStatus again = run_index();
  EXPECT_TRUE(std::regex_match(
      again.message,
      std::regex(R"(索引を更新しました（追加 0／更新 0／削除 0／読めない 0・\d+ 秒）)")))
      << again.message;
  EXPECT_EQ(again.legacy_total, 0);
}

}  // namespace
}  // namespace quarvel::index

/*
 * Drives index runs over folder trees under the fixture's home and compares what they leave in the
 * IndexStatus, in quarvel.db and in the log. Tests that need only the outcome call run_index();
 * those that act during a run own an Indexer, call start(), watch status() and then wait_idle()
 * before they look at the database. Folders and index mode come from the ini, so a test rewrites
 * the ini between runs to change what the next run does. The last test needs no run: it feeds
 * hand-made records to eta().
 */
#include "index/indexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "index/bi_tokens.h"
#include "index/database.h"
#include "index/scan.h"
#include "platform/paths.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

using IndexRun = testutil::IndexFixture;

// Waits until `ready` holds for the indexer's record (polling), or fails the test after a minute.
void wait_for(const Indexer& ix, const std::function<bool(const IndexStatus&)>& ready) {
  for (int i = 0; i < 60000; ++i) {
    if (ready(ix.status())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // FAIL returns from the function it stands in, which must therefore be void. It leaves only this
  // helper, so the calling test still goes on to its cancel and wait_idle.
  FAIL() << "the run never reached the expected state";
}

// The texts carry their own number, such as "本文 7 の内容" in f7.txt, so a test can check that a body
// still belongs to its file, while the shared word 内容 lets one search match them all.
void write_many(const std::filesystem::path& home, const std::string& folder, int n) {
  for (int i = 0; i < n; ++i) {
    testutil::write_file(home / folder / ("f" + std::to_string(i) + ".txt"), "本文 " + std::to_string(i) + " の内容\n");
  }
}

// Compares the whole JSON object, so a further field emitted for an idle record would fail here.
// last_finished() is 0 as long as no run has ended.
TEST(IndexerRecord, BeforeAnyRunHoldsOnlyRunningFalse) {
  Indexer ix;
  EXPECT_EQ(to_json(ix.status()), nlohmann::json({{"running", false}}));
  EXPECT_EQ(ix.last_finished(), 0);
}

TEST_F(IndexRun, ACompleteRunReportsAndRecordsItsEnd) {
  write("docs/a.txt", "a");
  write("docs/b.txt", "b");
  Indexer ix;
  ASSERT_TRUE(ix.start(false, REASON_AUTO));
  // start() returns while the run is still going on in the background, so the record is final only
  // after wait_idle().
  ASSERT_TRUE(ix.wait_idle(600));
  IndexStatus s = ix.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.reason, "自動");
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.current, "");
  // Only the seconds can differ from one run to the next, so only they are matched as a pattern.
  EXPECT_TRUE(std::regex_match(s.message, std::regex(R"(索引を更新しました（追加 2／更新 0／削除 0／読めない 0・\d+ 秒）)")))
      << s.message;
  ASSERT_TRUE(s.finished_at);
  EXPECT_TRUE(std::regex_match(*s.finished_at, std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_GT(ix.last_finished(), 0);
  nlohmann::json j = to_json(s);
  // elapsed and eta are left out of the JSON once the run has ended; during a run elapsed is set,
  // as the next test checks.
  EXPECT_FALSE(j.contains("elapsed"));
  EXPECT_FALSE(j.contains("eta"));
  EXPECT_EQ(j["added"], 2);
  EXPECT_TRUE(std::regex_match(one("SELECT v FROM meta WHERE k = 'last_update'"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  const std::string log = log_text();
  EXPECT_NE(log.find("[index] 数え終わり: 対象 2 件・読む 2 件・古い Office 0 件"), std::string::npos) << log;
  EXPECT_NE(log.find("[index] 索引を更新しました（追加 2"), std::string::npos) << log;
}

TEST_F(IndexRun, ASecondStartWhileRunningIsRefused) {
  // 300 files keep the first run busy long enough for the second start() to meet it.
  write_many(home(), "docs", 300);
  Indexer ix;
  ASSERT_TRUE(ix.start(false, REASON_MANUAL));
  EXPECT_FALSE(ix.start(true, REASON_REBUILD));
  // The refused call must leave the record alone: reason and force still come from the first
  // start(), not from REASON_REBUILD and true.
  IndexStatus during = ix.status();
  EXPECT_TRUE(during.running);
  EXPECT_EQ(during.reason, "手動");
  EXPECT_FALSE(during.force);
  EXPECT_TRUE(during.elapsed.has_value());
  ASSERT_TRUE(ix.wait_idle(600));
}

TEST_F(IndexRun, MissingFoldersAreListedAndKeepTheirEntries) {
  write("docs/a.txt", "a");
  run_index();
  const std::string gone1 = (home() / "gone1").string(), gone2 = (home() / "gone2").string();
  // Renaming docs makes all three registered folders missing while the row of a.txt still holds
  // the old path. The message lists the folders in the order of the ini, joined by 、. The row
  // count stays 1 because a missing folder is not treated as one whose files were deleted.
  std::filesystem::rename(home() / "docs", home() / "moved");
  ini("", {docs(), gone1, gone2});
  IndexStatus s = run_index();
  const std::string tail = "\n見つからないフォルダ（前回の索引は残しています）: " + docs() + "、" + gone1 + "、" + gone2;
  EXPECT_TRUE(s.message.ends_with(tail)) << s.message;
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
  EXPECT_NE(log_text().find("[index] 見つかりません（前回の索引は残します）: " + gone1), std::string::npos);
}

TEST_F(IndexRun, FoldersNoLongerRegisteredAreForgottenFirst) {
  write("docs/a.txt", "a");
  write("other/b.txt", "b");
  const std::string other = (home() / "other").string();
  ini("", {docs(), other});
  run_index();
  EXPECT_EQ(one("SELECT count(*) FROM files"), "2");
  // The folder "other" still exists on disk; leaving it out of the ini is what makes the run drop
  // its row and its stored text.
  ini("", {docs()});
  run_index();
  EXPECT_EQ(one("SELECT group_concat(name) FROM files"), "a.txt");
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "1");
  EXPECT_NE(log_text().find("[index] 対象から外れたフォルダの索引を消しました: " + other + "（1 件）"),
            std::string::npos);
}

// Registering a folder around a registered one (the settings then name only the outer folder) hands
// the inner folder's rows over: same ids, nothing read again, only the new files read; what the outer
// folder's walk does not reach (a folder excluded by name) goes as a vanished file does.
TEST_F(IndexRun, AFolderAroundARegisteredOneTakesOverItsRowsWithoutReadingThemAgain) {
  write("docs/inner/a.txt", "alpha");
  write("docs/inner/sub/b.txt", "bravo");
  write("docs/node_modules/h.txt", "hotel");
  write("docs/top.txt", "top");
  // Paths below docs(), written with the system's separator.
  const auto at = [&](std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', platform::path_separator());
    return docs() + relative;
  };
  const std::string inner = at("/inner"), excluded = at("/node_modules");
  ini("", {inner, excluded});
  run_index();
  // Maps each path to "id root", for example "7 /h/docs/inner", so that one comparison covers both
  // the identity of the row and the folder it belongs to.
  const auto ids = [&] {
    std::map<std::string, std::string> out;
    Database d = db();
    Statement st = d.prepare("SELECT path, id, root FROM files ORDER BY path");
    while (st.step()) out[st.column_text(0)] = st.column_text(1) + " " + st.column_text(2);
    return out;
  };
  const std::map<std::string, std::string> before = ids();
  ASSERT_EQ(before.size(), 3u);

  ini("", {docs()});
  std::vector<std::string> read;
  detail::before_read = [&](const std::string& path) { read.push_back(path); };
  const IndexStatus s = run_index();
  // The hook outlives this test and its lambda holds a reference to the local vector, so it has to
  // be cleared before the vector goes out of scope.
  detail::before_read = nullptr;

  EXPECT_EQ(read, std::vector<std::string>{at("/top.txt")}) << "only the file that was not indexed is read";
  EXPECT_EQ(s.added, 1);
  EXPECT_EQ(s.updated, 0);
  EXPECT_EQ(s.removed, 1) << "the excluded folder's file is not reached by the outer walk";
  const std::map<std::string, std::string> after = ids();
  for (const char* name : {"/inner/a.txt", "/inner/sub/b.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(at(name)));
    // The id is the part before the first space: "7 /h/docs/inner" gives "7", and the value
    // expected after the run is "7 /h/docs".
    const std::string id = before.at(at(name)).substr(0, before.at(at(name)).find(' '));
    EXPECT_EQ(after.at(at(name)), id + " " + docs()) << "same row, now under the outer folder";
  }
  EXPECT_FALSE(after.contains(at("/node_modules/h.txt")));
  // Three texts before the run, minus h.txt, plus top.txt, make three again.
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "3") << "the stored texts stay with their rows";
  const std::string log = log_text();
  EXPECT_NE(log.find("[index] " + inner + " の索引（2 件）を " + docs() + " の分として引き継ぎました（読み直しません）"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("対象から外れたフォルダの索引を消しました: " + inner), std::string::npos) << log;
}

TEST_F(IndexRun, AStopDuringReadingKeepsWhatWasReadAndStillRecordsTheEnd) {
  write_many(home(), "docs", 3000);
  Indexer ix;
  ASSERT_TRUE(ix.start());
  wait_for(ix, [](const IndexStatus& s) { return s.phase == PHASE_READ && s.todo_done > 0; });
  ix.cancel();
  ASSERT_TRUE(ix.wait_idle(600));
  IndexStatus s = ix.status();
  EXPECT_EQ(s.message, "索引の更新を途中で止めました（読んだ分までは使えます）");
  EXPECT_LT(s.todo_done, 3000);
  // one() gives "<no row>" for an empty result, so this asserts that a run stopped while reading
  // does write last_update. A stopped mode switch does not.
  EXPECT_NE(one("SELECT v FROM meta WHERE k = 'last_update'"), "<no row>");
  // The next run finishes the work.
  run_index();
  EXPECT_EQ(one("SELECT count(*) FROM files WHERE status = 'ok'"), "3000");
}

TEST_F(IndexRun, SpaceFreedByARunIsGivenBack) {
  write_many(home(), "docs", 10);
  run_index();
  {
    // Made into an index of the time before space was given back: no incremental vacuum.
    quarvel::Database old(home() / "quarvel.db");
    old.exec("PRAGMA auto_vacuum=NONE");
    old.exec("VACUUM");
  }
  // About 20,000 bytes in each of 100 files, some 2 MB in all, far outweigh the ten small files
  // that stay. That is why dropping this folder must shrink the database to less than half.
  for (int i = 0; i < 100; ++i) {
    write("gone/g" + std::to_string(i) + ".txt", "消える " + std::to_string(i) + std::string(20000, 'a' + i % 26));
  }
  const std::string gone = (home() / "gone").string();
  ini("", {docs(), gone});
  run_index();
  // A run that only adds files leaves the old setting as it is; the conversion is expected from
  // the run that drops the folder.
  EXPECT_EQ(one("PRAGMA auto_vacuum"), "0");
  // The rows are in the journal until it is written back into the file.
  one("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto full = std::filesystem::file_size(home() / "quarvel.db");
  ini("", {docs()});
  run_index();
  EXPECT_EQ(one("PRAGMA auto_vacuum"), "2") << "converted to incremental vacuum";
  EXPECT_EQ(one("PRAGMA freelist_count"), "0");
  const auto after = std::filesystem::file_size(home() / "quarvel.db");
  EXPECT_LT(after * 2, full) << full << " -> " << after;
  EXPECT_NE(log_text().find("[index] 索引ファイルの空きを返しました（"), std::string::npos);
  // Nothing of the kept folder was lost in the conversion.
  EXPECT_EQ(one("SELECT count(*) FROM files"), "10");
  EXPECT_EQ(one("SELECT count(*) FROM docs_bi WHERE docs_bi MATCH '\"内容\"'"), "10");
  // VACUUM may renumber the rowids of a table that has no INTEGER PRIMARY KEY. The join on rowid
  // shows that the text of f7.txt is still found under the id of its files row.
  EXPECT_EQ(one("SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = 'f7.txt'"),
            "本文 7 の内容\n");

  // From now on incremental vacuum gives the pages back without rewriting the file.
  ini("", {docs(), gone});
  run_index();
  one("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto grown = std::filesystem::file_size(home() / "quarvel.db");
  ini("", {docs()});
  run_index();
  EXPECT_LT(std::filesystem::file_size(home() / "quarvel.db") * 2, grown);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "10");
}

TEST_F(IndexRun, ANewIndexUsesIncrementalVacuum) {
  write("docs/a.txt", "a");
  run_index();
  EXPECT_EQ(one("PRAGMA auto_vacuum"), "2");
}

TEST_F(IndexRun, TheModeSwitchesBothWaysWithoutReadingFilesAgain) {
  write("docs/報告書.txt", "今年の売上は前年を上回った");
  write("docs/memo.txt", "short memo");
  run_index();
  const double indexed = indexed_at("memo.txt");
  // The index starts out as bigram, so with trigram first both passes are real switches.
  for (std::string_view mode : {TRIGRAM, BIGRAM}) {
    SCOPED_TRACE(std::string(mode));
    ini("index_mode = " + std::string(mode) + "\n");
    IndexStatus s = run_index();
    EXPECT_EQ(one("SELECT v FROM meta WHERE k = 'index_mode'"), mode);
    EXPECT_EQ(indexed_at("memo.txt"), indexed);
    EXPECT_EQ(s.updated, 0);
    EXPECT_EQ(s.todo_total, 0);
    const std::string table = mode == TRIGRAM ? "docs" : "docs_store";
    EXPECT_EQ(one("SELECT body FROM " + table + " WHERE name = 'memo.txt'"), "short memo");
    // Trigram keeps its text in docs alone, bigram uses docs_bi and docs_store, so the count also
    // shows that the tables of the mode just left were dropped.
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name IN ('docs', 'docs_bi', 'docs_store')"),
              mode == TRIGRAM ? "1" : "2");
  }
  EXPECT_NE(log_text().find("[index] 索引の方式を切り替えます: 2文字ずつ → 3文字ずつ（2 件）"), std::string::npos);
  EXPECT_NE(log_text().find("[index] 索引の方式を 2文字ずつ に切り替えました"), std::string::npos);
}

TEST_F(IndexRun, AStoppedSwitchLeavesTheOldModeWorking) {
  // Rows of a registered folder that is not there right now: the run keeps them as they are.
  const std::string away = (home() / "away").string();
  {
    // Read before the ini asks for trigram, so doc_put() fills the bigram tables that the later
    // run has to convert.
    settings::Settings cfg = settings::read_ini();
    Con con = connect(cfg);
    Statement row = con.db.prepare("INSERT INTO files(id, path, root, name, status) VALUES (?, ?, ?, ?, 'ok')");
    // The same id goes to the files row and to doc_put(), since the two are joined on it. 20,000
    // rows make the switch last long enough to be stopped midway.
    for (std::int64_t id = 1; id <= 20000; ++id) {
      const std::string name = "name" + std::to_string(id);
      row.bind(1, id).bind(2, away + "/" + name).bind(3, away).bind(4, name).run();
      doc_put(con, id, name, "本文の例 " + std::to_string(id));
    }
    con.commit();
  }
  ini("index_mode = trigram\n", {docs(), away});
  Indexer ix;
  ASSERT_TRUE(ix.start());
  wait_for(ix, [](const IndexStatus& s) { return s.phase == PHASE_SWITCH && s.todo_done > 0; });
  ix.cancel();
  ASSERT_TRUE(ix.wait_idle(600));
  EXPECT_EQ(ix.status().message, "索引の方式の切り替えを途中で止めました（前の方式のまま使えます）");
  EXPECT_EQ(one("SELECT v FROM meta WHERE k = 'index_mode'"), "bigram");
  // The unfinished trigram table must not be left behind, and docs_store must still hold all rows,
  // as searches go on using it.
  EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name = 'docs'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "20000");
  // The rows were put in by hand, so no earlier run could have written last_update; the stopped
  // switch must not write it either.
  EXPECT_EQ(one("SELECT v FROM meta WHERE k = 'last_update'"), "<no row>");
  // The next run completes the switch.
  run_index();
  EXPECT_EQ(one("SELECT v FROM meta WHERE k = 'index_mode'"), "trigram");
  EXPECT_EQ(one("SELECT count(*) FROM docs"), "20000");
}

TEST_F(IndexRun, SearchesKeepAnsweringWhileARunWrites) {
  write_many(home(), "docs", 2000);
  connect(settings::read_ini());  // the program opens the index once at start, as here
  Indexer ix;
  ASSERT_TRUE(ix.start());
  int reads = 0;
  std::int64_t last = 0;
  const settings::Settings cfg = settings::read_ini();
  while (ix.running()) {
    Con reader = connect(cfg);  // as every search opens its own
    Statement st = reader.db.prepare(
        "SELECT count(*) FROM files JOIN docs_store ON docs_store.rowid = files.id");
    ASSERT_TRUE(st.step());
    EXPECT_GE(st.column_int(0), last) << "committed rows never go away";
    last = st.column_int(0);
    ++reads;
  }
  // More than one pass shows that readers were not held up until the run had ended.
  EXPECT_GT(reads, 1);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "2000");
}

TEST_F(IndexRun, ADatabaseLockedLongerThanTheBusyWaitEndsTheRun) {
  write("docs/a.txt", "a");
  run_index();
  write("docs/b.txt", "b");
  Database blocker(home() / "quarvel.db");
  // BEGIN IMMEDIATE takes the write lock at once and holds it until ROLLBACK, so the run cannot
  // commit b.txt and gives up when its busy wait is over.
  blocker.exec("BEGIN IMMEDIATE");
  IndexStatus s = run_index();
  EXPECT_TRUE(s.message.starts_with("索引の更新に失敗しました: DatabaseError: ")) << s.message;
  EXPECT_NE(log_text().find("索引の更新に失敗しました\r\nDatabaseError: "), std::string::npos);
  blocker.exec("ROLLBACK");
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1") << "what was committed stays";
}

TEST(Eta, EstimatesFromTheReadingSpeedAndLegacyGuess) {
  struct Case {
    std::string name;
    IndexStatus s;
    double now;
    std::optional<std::int64_t> eta;
  };
  // A start time of nullopt stands for a phase that has not begun. The defaults describe a record
  // without any old Office files, so most reading cases need only the first four arguments.
  auto record = [](std::string_view phase, std::int64_t total, std::int64_t done,
                   std::optional<double> read_started, std::int64_t legacy_total = 0,
                   std::int64_t legacy_done = 0, std::optional<double> legacy_started = {}) {
    IndexStatus s;
    s.phase = phase;
    s.todo_total = total;
    s.todo_done = done;
    s.read_started = read_started;
    s.legacy_total = legacy_total;
    s.legacy_done = legacy_done;
    s.legacy_started = legacy_started;
    return s;
  };
  // Reading: 10 files in 20 seconds is 2 seconds each, so the 90 left take 180; 6 waiting legacy
  // files at a guessed 4 seconds add 24, giving 204. Legacy pass: 2 files in 30 seconds is 15
  // each, so 3 left take 45. With only 1 done the guess is used instead: 4 files by 4 seconds is
  // 16. For 7 of 10 files in 10 seconds, the remaining 4.28 seconds become 4.
  const std::vector<Case> cases = {
      {"preparing", record(PHASE_PREPARE, 10, 0, 0.0), 100, std::nullopt},
      {"counting", record(PHASE_COUNT, 10, 0, 0.0), 100, std::nullopt},
      {"fewer than 5 done", record(PHASE_READ, 100, 4, 0.0), 100, std::nullopt},
      {"less than 3 seconds", record(PHASE_READ, 100, 50, 98.5), 100, std::nullopt},
      {"not started reading", record(PHASE_READ, 100, 50, std::nullopt), 100, std::nullopt},
      {"reading with legacy waiting", record(PHASE_READ, 100, 10, 80.0, 6), 100, 204},
      {"legacy pass measured", record(PHASE_LEGACY, 0, 0, std::nullopt, 5, 2, 70.0), 100, 45},
      {"legacy pass too early to measure", record(PHASE_LEGACY, 0, 0, std::nullopt, 5, 1, 70.0), 100, 16},
      {"fractions dropped", record(PHASE_READ, 10, 7, 0.0), 10, 4},
      {"all done", record(PHASE_READ, 5, 5, 0.0), 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The current time is an argument of eta(), so the expected values do not depend on the clock.
    EXPECT_EQ(eta(c.s, c.now), c.eta);
  }
}

}  // namespace
}  // namespace quarvel::index

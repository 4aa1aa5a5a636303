/*
 * Drives the indexer with hand-made sets of changed paths and checks that a small run leaves the
 * same index as a full run over the same tree. The tests write a tree, call run_index() for a
 * first full index and change the disk; then an Indexer takes the changes, mostly through apply(),
 * and its status gives the counts to compare. No watcher takes part: the tests supply the paths
 * that one would report. The last test needs no disk, as it feeds Coalescer explicit times and
 * checks when a batch falls due.
 */
#include "index/live.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "index/kinds.h"
#include "index/scan.h"
#include "platform/paths.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

namespace fs = std::filesystem;
using Row = std::pair<std::string, std::string>;

class LiveChanges : public testutil::IndexFixture {
 protected:
  // body_has() compares this string as it stands with files.path, so it has to be normalised here.
  std::string at(const std::string& relative) const { return platform::normalize_path(docs() + "/" + relative); }
  // One small run over `paths` (relative to docs) and `whole` folders, to its end.
  IndexStatus apply(const std::vector<std::string>& paths, const std::set<std::string>& whole = {}) {
    ChangeSet changes;
    // An empty string stands for the docs folder itself. Entries of `whole` are passed on as
    // given, so callers spell them out in full.
    for (const std::string& p : paths) changes.paths.insert(p.empty() ? docs() : at(p));
    changes.whole = whole;
    Indexer ix;
    EXPECT_TRUE(ix.start_changes(changes));
    EXPECT_TRUE(ix.wait_idle(600));
    EXPECT_EQ(ix.last_finished(), 0) << "a small run leaves the periodic update's interval alone";
    return ix.status();
  }
  void body_has(const std::string& relative, const std::string& word) {
    // A count of 1 proves two things at once: the file has one row with a body, and the body holds
    // the word. Both arguments go into the SQL text as they are, so they must contain no quote,
    // and % or _ in the word would act as wildcards.
    EXPECT_EQ(one("SELECT count(*) FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.path = '" +
                  at(relative) + "' AND body LIKE '%" + word + "%'"),
              "1")
        << relative << " should hold " << word;
  }
};

TEST_F(LiveChanges, EachKindOfChangeReachesTheIndexWithTheRulesOfAFullRun) {
  // Puts the limit just under the 1048577 bytes of the last case, which is 1024 * 1024 + 1.
  ini("max_mb = 1\n");
  write("docs/keep.txt", "untouched");
  write("docs/grow.txt", "first");
  write("docs/saved.txt", "old text");
  write("docs/gone.txt", "bye");
  write("docs/out/a.txt", "moving out");
  write("docs/out/deep/b.txt", "moving out too");
  run_index();
  const double keep_read = indexed_at("keep.txt");
  ASSERT_EQ(rows().size(), 6u);

  // The cases run in order over one tree and build on each other, so moving one can break a later
  // one. The three counts are what the run for that case alone must report.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> paths;  // as the watcher reports them
    std::function<void()> check;
    std::int64_t added = 0, updated = 0, removed = 0;
  };
  const std::vector<Case> cases = {
      {"created", [&] { write("docs/new.txt", "freshly made"); }, {"new.txt"},
       [&] { body_has("new.txt", "freshly"); }, 1, 0, 0},
      {"appended in ten writes",
       [&] {
         // Each turn opens, appends and closes the file, so the disk sees ten writes, yet the
         // single run must count one update.
         for (int i = 0; i < 10; ++i) {
           std::ofstream(home() / "docs/grow.txt", std::ios::app) << " part" << i;
         }
       },
       {"grow.txt"}, [&] { body_has("grow.txt", "part9"); }, 0, 1, 0},
      {"saved by rename",
       [&] {
         // The temporary name is gone by the time the run looks, so reporting it must add nothing
         // to the counts.
         write("docs/saved.txt.tmp", "new text, a little longer");
         fs::rename(home() / "docs/saved.txt.tmp", home() / "docs/saved.txt");
       },
       {"saved.txt", "saved.txt.tmp"}, [&] { body_has("saved.txt", "new text"); }, 0, 1, 0},
      {"saved again at once with the same size",
       [&] {
         // "longer" became "better", so both versions have 25 bytes: the size cannot tell them
         // apart, and the second save follows the first closely.
         write("docs/saved.txt.tmp", "new text, a little better");
         fs::rename(home() / "docs/saved.txt.tmp", home() / "docs/saved.txt");
       },
       {"saved.txt", "saved.txt.tmp"}, [&] { body_has("saved.txt", "better"); }, 0, 1, 0},
      {"folder moved in",
       [&] {
         // Built outside docs and brought in by one rename, so only the folder is reported and the
         // run has to walk it. Of the three files the hidden one stays out, which gives added = 2.
         write("elsewhere/in/c.txt", "moved in");
         write("elsewhere/in/sub/d.md", "moved in deeper");
         write("elsewhere/in/.hidden.txt", "hidden");
         fs::rename(home() / "elsewhere/in", home() / "docs/in");
       },
       {"in"},
       [&] {
         body_has("in/c.txt", "moved in");
         body_has("in/sub/d.md", "deeper");
         EXPECT_FALSE(rows().contains("in/.hidden.txt"));
       },
       2, 0, 0},
      {"folder moved out", [&] { fs::rename(home() / "docs/out", home() / "outside"); }, {"out"},
       [&] {
         // Only "out" was reported; the entry two levels down must go with it, hence removed = 2.
         EXPECT_FALSE(rows().contains("out/a.txt"));
         EXPECT_FALSE(rows().contains("out/deep/b.txt"));
       },
       0, 0, 2},
      {"deleted", [&] { fs::remove(home() / "docs/gone.txt"); }, {"gone.txt"},
       [&] { EXPECT_FALSE(rows().contains("gone.txt")); }, 0, 0, 1},
      {"excluded names never enter",
       [&] {
         // The paths are reported like any others, so the exclusion rules must hold for a named
         // path too, including a file named directly inside an excluded folder.
         write("docs/~$lock.docx", "office lock");
         write("docs/note.tmp", "temporary");
         write("docs/.secret.txt", "hidden");
         write("docs/node_modules/pkg.js", "excluded folder");
       },
       {"~$lock.docx", "note.tmp", ".secret.txt", "node_modules", "node_modules/pkg.js"},
       [&] {
         for (const char* f : {"~$lock.docx", "note.tmp", ".secret.txt", "node_modules/pkg.js"}) {
           EXPECT_FALSE(rows().contains(f)) << f;
         }
       },
       0, 0, 0},
      {"too big is saved by name only", [&] { write("docs/big.txt", std::string(1048577, 'b')); }, {"big.txt"},
       [&] { EXPECT_EQ(rows()["big.txt"], Row("skip", skip_note(1048577))); }, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const IndexStatus s = apply(c.paths);
    EXPECT_EQ(s.reason, REASON_LIVE);
    EXPECT_EQ(s.added, c.added);
    EXPECT_EQ(s.updated, c.updated);
    EXPECT_EQ(s.removed, c.removed);
    EXPECT_TRUE(s.message.starts_with("変更を反映しました")) << s.message;
    c.check();
  }
  EXPECT_EQ(indexed_at("keep.txt"), keep_read) << "a file nobody touched is not read again";
  // Removals must take the body along with the files row.
  EXPECT_EQ(one("SELECT count(*) FROM docs_store WHERE rowid NOT IN (SELECT id FROM files)"), "0");

  // The small runs left the index as a full run over the same tree leaves it.
  const auto after_live = rows();
  // Zero counts mean that the full run found nothing to correct; comparing the rows as well would
  // catch a wrong status or note that the counts hide.
  const IndexStatus full = run_index();
  EXPECT_EQ(full.added + full.updated + full.removed, 0) << full.message;
  EXPECT_EQ(rows(), after_live);
}

TEST_F(LiveChanges, AFolderOfAThousandFilesDeletedAtOnceLeavesInOneRun) {
  for (int i = 0; i < 1000; ++i) write("docs/many/f" + std::to_string(i) + ".txt", "many " + std::to_string(i));
  write("docs/stay.txt", "stays");
  run_index();
  ASSERT_EQ(one("SELECT count(*) FROM files"), "1001");
  fs::remove_all(home() / "docs/many");
  // The watcher reports every file and the folder; the run looks at the folder once.
  std::vector<std::string> paths{"many"};
  // Each file is now covered twice, by its own path and by the folder's, but must count once: 1000
  // removed, not 2000.
  for (int i = 0; i < 1000; ++i) paths.push_back("many/f" + std::to_string(i) + ".txt");
  const IndexStatus s = apply(paths);
  EXPECT_EQ(s.removed, 1000);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
}

TEST_F(LiveChanges, AMissingRegisteredFolderKeepsItsEntriesAndLostChangesPlanTheFolderWhole) {
  write("docs/a.txt", "alpha");
  run_index();
  write("docs/b.txt", "beta");
  // Neither this removal nor the new b.txt is named to the run; it has to find both from the
  // folder.
  fs::remove(home() / "docs/a.txt");
  // Lost events: the whole folder is planned as a full run plans it.
  IndexStatus s = apply({}, {docs()});
  EXPECT_EQ(s.added, 1);
  EXPECT_EQ(s.removed, 1);

  // Judged by b.txt alone this looks like a deletion. The run must notice that the registered
  // folder above it is missing.
  fs::rename(home() / "docs", home() / "docs-away");
  s = apply({"b.txt"});
  EXPECT_EQ(s.removed, 0) << "a registered folder that is missing keeps its entries";
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
}

TEST_F(LiveChanges, AChangeOutsideEveryRegisteredFolderIsPassedOver) {
  write("docs/a.txt", "alpha");
  write("other/x.txt", "outside");
  run_index();
  // Built by hand because apply() would put the docs folder in front of the path.
  ChangeSet changes;
  changes.paths.insert((home() / "other/x.txt").string());
  Indexer ix;
  ASSERT_TRUE(ix.start_changes(changes));
  ASSERT_TRUE(ix.wait_idle(600));
  EXPECT_EQ(ix.status().added, 0);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
}

TEST_F(LiveChanges, AFullRunStartedDuringASmallRunWaitsForItInsteadOfBeingRefused) {
  write("docs/a.txt", "alpha");
  run_index();
  write("docs/b.txt", "beta");
  // The small run is held in its reading for a moment, long enough to be caught running.
  detail::before_read = [](const std::string&) { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  Indexer ix;
  ChangeSet changes;
  changes.paths.insert(at("b.txt"));
  ASSERT_TRUE(ix.start_changes(changes));
  // Called while the read of b.txt sleeps. The start is accepted, and wait_idle() then covers both
  // runs, so the status below belongs to the later one.
  EXPECT_TRUE(ix.start(false, REASON_MANUAL));
  EXPECT_TRUE(ix.wait_idle(600));
  // Cleared only after both runs have ended, since the reading calls it.
  detail::before_read = nullptr;
  EXPECT_EQ(ix.status().reason, REASON_MANUAL);
  EXPECT_NE(ix.last_finished(), 0);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "2");
}

TEST(Coalescer, ABurstBecomesOneBatchDueAfterAQuietMomentOrTheLongestWait) {
  Coalescer c(0.3, 2.0);
  EXPECT_FALSE(c.due_in(100).has_value());
  // The last change comes at 100.1, so the quiet moment ends at 100.4: 0.3 s remain at 100.1, and
  // at 100.5 the answer is 0, not a negative number.
  for (int i = 0; i < 10; ++i) c.add_path("/d/grow.txt", 100 + i * 0.01);
  c.add_path("/d/other.txt", 100.1);
  EXPECT_NEAR(*c.due_in(100.1), 0.3, 1e-9);
  EXPECT_EQ(*c.due_in(100.5), 0);
  // Changes that never pause are still taken after the longest wait.
  Coalescer busy(0.3, 2.0);
  for (double t = 0; t < 3; t += 0.1) busy.add_path("/d/log.txt", 200 + t);
  // Counting from the latest change, about 0.3 s of quiet would still be missing, but the first
  // change at 200 is 2.9 s old, past the limit of 2.0.
  EXPECT_EQ(*busy.due_in(202.9), 0);

  const ChangeSet batch = c.take();
  EXPECT_EQ(batch.paths, (std::set<std::string>{"/d/grow.txt", "/d/other.txt"}));
  EXPECT_FALSE(c.due_in(101).has_value());

  // A batch that could not start is offered again at once, with what came meanwhile.
  c.add_whole("/d", 101);
  c.put_back(batch, 101);
  // The folder added at 101 would by itself wait for its quiet moment; the returned batch makes
  // everything due now.
  EXPECT_EQ(*c.due_in(101), 0);
  const ChangeSet again = c.take();
  // Two paths put back plus one whole folder.
  EXPECT_EQ(again.size(), 3u);
}

}  // namespace
}  // namespace quarvel::index

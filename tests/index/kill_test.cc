// A run killed with SIGKILL in the middle of its work leaves a consistent index, and the next run
// finishes the work without losing what was committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "index/indexer.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

using KilledRun = testutil::IndexFixture;

TEST_F(KilledRun, LeavesAConsistentIndexAndTheNextRunFinishes) {
  constexpr int FILES = 8000;
  for (int i = 0; i < FILES; ++i) {
    write("docs/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt",
          "内容 " + std::to_string(i) + "\n" + std::string(200, 'x'));
  }
  run_index();  // a first full index, so that the killed run rewrites existing rows
  const std::string committed_before = one("SELECT count(*) FROM files");
  ASSERT_EQ(committed_before, std::to_string(FILES));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Indexer ix;
    ix.start(true, REASON_REBUILD);
    ix.wait_idle(600);
    _exit(0);
  }
  // Kill the child once it has committed part of its rewrite.
  std::string rewritten = "0";
  for (int i = 0; i < 60000 && rewritten == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rewritten = one("SELECT count(*) FROM files WHERE indexed > (SELECT min(indexed) FROM files) + 0.5");
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the run ended before it could be killed; use more files";
  EXPECT_NE(rewritten, "0");
  EXPECT_LT(std::stoi(rewritten), FILES) << "the kill came after the run had rewritten everything";

  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT count(*) FROM files"), std::to_string(FILES)) << "nothing committed was lost";
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), std::to_string(FILES));
  EXPECT_EQ(one("SELECT count(*) FROM files LEFT JOIN docs_store ON docs_store.rowid = files.id "
                "WHERE docs_store.rowid IS NULL"),
            "0");

  IndexStatus s = run_index();
  EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT count(*) FROM files WHERE status = 'ok'"), std::to_string(FILES));
  EXPECT_EQ(one("SELECT count(*) FROM docs_bi"), std::to_string(FILES));
}

}  // namespace
}  // namespace quarvel::index

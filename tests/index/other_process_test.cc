// An index run in another process, as the program's window or a command in a shell makes one: it
// holds the writer lock against this process, and when it is killed mid-run the system lets go of
// the lock and the index stays consistent for the next run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "index/database.h"
#include "index/indexer.h"
#include "platform/lock.h"
#include "settings/settings.h"
#include "testutil/child_process.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

using OtherProcess = testutil::IndexFixture;

TEST_F(OtherProcess, ItsRunHoldsTheWriterLockUntilKilledAndTheIndexStaysWhole) {
  constexpr int FILES = 4000;
  for (int i = 0; i < FILES; ++i) {
    write("docs/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt",
          "内容 " + std::to_string(i) + "\n" + std::string(200, 'x'));
  }
  run_index();  // a first full index, so that the killed run rewrites existing rows
  ASSERT_EQ(one("SELECT count(*) FROM files"), std::to_string(FILES));
  const std::string first_run_end = one("SELECT max(indexed) FROM files");
  const std::filesystem::path lock = writer_lock_path(settings::read_ini());

  testutil::ChildProcess other({QUARVEL_BIN, "index", "--force"});
  ASSERT_TRUE(other.started());
  // Caught once it has committed part of its rewrite.
  std::string rewritten = "0";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (rewritten == "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rewritten = one("SELECT count(*) FROM files WHERE indexed > " + first_run_end + " + 0.001");
  }
  EXPECT_TRUE(platform::FileLock::held(lock));
  EXPECT_FALSE(platform::FileLock::try_acquire(lock).has_value());
  Indexer here;
  EXPECT_FALSE(here.start(true)) << "a second writer while the other process writes";
  EXPECT_FALSE(here.running());

  ASSERT_EQ(other.kill(), testutil::ChildProcess::KILLED) << "the run ended before it could be killed; use more files";
  EXPECT_NE(rewritten, "0");
  EXPECT_LT(std::stoi(rewritten), FILES) << "the kill came after the run had rewritten everything";
  EXPECT_FALSE(platform::FileLock::held(lock)) << "the system lets go of a killed holder's lock";

  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one("SELECT count(*) FROM files"), std::to_string(FILES)) << "nothing committed was lost";
  EXPECT_EQ(one("SELECT count(*) FROM files LEFT JOIN docs_store ON docs_store.rowid = files.id "
                "WHERE docs_store.rowid IS NULL"),
            "0");
  const IndexStatus s = run_index();
  EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
  EXPECT_EQ(one("SELECT count(*) FROM files WHERE status = 'ok'"), std::to_string(FILES));
}

}  // namespace
}  // namespace quarvel::index

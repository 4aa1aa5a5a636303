// The index under hostile or changing file systems: overlapping registrations, files and folders
// swapped for links or pipes between planning and reading, folders that cannot be listed, the
// program's own files inside a registered folder, private modes, damaged and newer index files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "index/database.h"
#include "index/scan.h"
#include "platform/dir.h"
#include "search/search.h"
#include "settings/log.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

// The customary id of the unprivileged user on Linux, used below as the group id too.
constexpr uid_t NOBODY = 65534;

// Removes a chain of folders named `part` under `folder`, one level at a time from descriptors.
void remove_deep(const std::string& folder, const std::string& part) {
  // Keeps each descriptor on the way down, because a folder can only be unlinked through its
  // parent's. The descent ends when openat() finds no further `part`.
  std::vector<int> fds{open(folder.c_str(), O_RDONLY | O_DIRECTORY)};
  while (true) {
    const int next = openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY);
    if (next < 0) break;
    fds.push_back(next);
  }
  // The file goes first, since AT_REMOVEDIR removes only empty folders.
  unlinkat(fds.back(), "deep.txt", 0);
  // Works from the deepest folder upwards and stops before index 0, which is `folder` itself and
  // stays. With 25 levels there are 26 descriptors, and the loop runs from 25 down to 1.
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    close(fds[i]);
    unlinkat(fds[i - 1], part.c_str(), AT_REMOVEDIR);
  }
  close(fds[0]);
}

// Adds to the index fixture what these tests share: a search count, a check that both tables
// agree, and a way to run code without root's rights.
class Safety : public testutil::IndexFixture {
 protected:
  void TearDown() override {
    // A failed ASSERT leaves a test before its own reset, and the hook may refer to that test's
    // objects. It is therefore cleared here, before the base fixture is taken down.
    detail::before_read = nullptr;
    IndexFixture::TearDown();
  }
  std::int64_t hits(const std::string& q) {
    return search::search(q, search::SearchOptions{})["total"].get<std::int64_t>();
  }
  // Every body row has its files row and the file is consistent.
  void expect_consistent() {
    EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
    // The two counts look in opposite directions, for bodies without a file and for files without
    // a body; rowid and files.id must pair up exactly.
    EXPECT_EQ(one("SELECT count(*) FROM docs_store WHERE rowid NOT IN (SELECT id FROM files)"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM files WHERE id NOT IN (SELECT rowid FROM docs_store)"), "0");
  }
  // Runs `body` as an unprivileged user, so that permissions apply (root passes every check).
  // Returns the child's exit code; the whole program folder is handed to that user first.
  int as_user(const std::function<int()>& body) {
    // Without root the permissions already apply, so the body runs in this process.
    if (geteuid() != 0) return body();
    // lchown() changes a link itself and not its target, so nothing outside the folder changes
    // owner.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home())) {
      (void)lchown(e.path().c_str(), NOBODY, NOBODY);
    }
    (void)chown(home().c_str(), NOBODY, NOBODY);
    const pid_t child = fork();
    if (child == 0) {
      // The order matters: once setuid() has given up root, the groups could no longer be changed.
      // Exit code 99 marks a failure here, so bodies should not return it.
      if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(99);
      // _exit() skips the exit handlers inherited from the test program. A failed EXPECT inside
      // the child would not reach the parent's results, which is why bodies report through their
      // return code.
      _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A death by signal becomes 128 plus its number, for example 134 for SIGABRT (6), and so
    // differs from the small codes that bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(Safety, DuplicateAndNestedRegistrationsIndexEachFileOnceUnderTheFirstFolder) {
  write("docs/a.txt", "alpha");
  write("docs/sub/b.txt", "bravo");
  struct Case {
    std::vector<std::string> folders;
    std::string root_of_b;
  };
  const std::string sub = docs() + "/sub";
  const std::vector<Case> cases = {
      {{docs(), docs() + "/", sub}, docs()},  // the same folder twice, then one inside it
      {{sub, docs()}, sub},                   // the inner folder first: it keeps its files
      {{docs(), sub}, docs()},                // and back: the rows move, never doubled
  };
  // The index is not emptied between cases: each one starts from the rows of the last, so the root
  // of b.txt has to move from docs to sub and back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folders.front());
    ini("", c.folders);
    IndexStatus s = run_index();
    EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
    EXPECT_EQ(one("SELECT count(*) FROM files"), "2");
    EXPECT_EQ(one("SELECT root FROM files WHERE name = 'b.txt'"), c.root_of_b);
    EXPECT_NE(one("SELECT v FROM meta WHERE k = 'last_update'"), "<no row>");
    expect_consistent();
    // Nothing changed: the next run reads nothing.
    s = run_index();
    // Zero also shows that overlapping folders do not pass a file back and forth between runs.
    EXPECT_EQ(s.added + s.updated + s.removed, 0) << s.message;
  }
  EXPECT_NE(log_text().find("登録フォルダが重なっています"), std::string::npos);
}

TEST_F(Safety, AFileSwappedForALinkOrAPipeAfterPlanningIsNeverRead) {
  write("secret/key.txt", "TOPSECRET");
  // The user running the test can read the secret, so file permissions cannot be what keeps it out
  // of the index.
  std::filesystem::permissions(home() / "secret" / "key.txt", std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
  write("docs/a.txt", "plain a");
  write("docs/b.txt", "plain b");
  write("docs/d/c.txt", "plain c");
  write("secret/d/c.txt", "TOPSECRET in a folder");
  write("docs/e.txt", "plain e");
  // Runs after planning and just before each read, so the plan still holds ordinary files when the
  // swap happens.
  detail::before_read = [&](const std::string& path) {
    const std::filesystem::path p = path;
    if (p.filename() == "a.txt") {
      std::filesystem::remove(p);
      std::filesystem::create_symlink(home() / "secret" / "key.txt", p);
    } else if (p.filename() == "b.txt") {
      std::filesystem::remove(p);
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);  // nobody ever writes to it: an open() would block
    } else if (p.filename() == "c.txt") {
      // Here a parent folder is swapped while c.txt stays an ordinary file at the link's target. A
      // check of the last path component alone would miss it.
      std::filesystem::remove_all(p.parent_path());
      std::filesystem::create_directory_symlink(home() / "secret" / "d", p.parent_path());
    }
  };
  Indexer ix;
  ASSERT_TRUE(ix.start());
  ASSERT_TRUE(ix.wait_idle(120)) << "the run hangs on the pipe";
  detail::before_read = nullptr;
  auto r = rows();
  EXPECT_EQ(r["a.txt"], std::make_pair(std::string("error"), std::string("リンクに置き換わっていたので読みません")));
  EXPECT_EQ(r["b.txt"], std::make_pair(std::string("error"),
                                       std::string("普通のファイルではないので読みません（パイプや装置など）")));
  EXPECT_EQ(r["d/c.txt"], std::make_pair(std::string("error"),
                                         std::string("途中のフォルダがリンクに置き換わっていたので読みません")));
  // The refusals concern single files; the run carries on and reads the others.
  EXPECT_EQ(r["e.txt"].first, "ok");
  EXPECT_EQ(hits("TOPSECRET"), 0);
  expect_consistent();
}

TEST_F(Safety, AFolderSwappedForALinkIsNotListed) {
  write("docs/in/x.txt", "x");
  write("outside/y.txt", "y");
  std::filesystem::remove_all(home() / "docs" / "in");
  std::filesystem::create_directory_symlink(home() / "outside", home() / "docs" / "in");
  const platform::Listing l = platform::list_dir_beneath(docs(), docs() + "/in");
  // Linux reports a refused link as ELOOP or ENOTDIR depending on the flags used to open it, so
  // both are accepted.
  EXPECT_TRUE(l.error == ELOOP || l.error == ENOTDIR) << l.error;
  EXPECT_TRUE(l.entries.empty());
}

TEST_F(Safety, UnreadableFoldersKeepTheirEntriesAndAreReported) {
  write("docs/open/a.txt", "alpha");
  write("docs/closed/b.txt", "bravo");
  write("docs/closed/deeper/c.txt", "charlie");
  run_index();
  ASSERT_EQ(one("SELECT count(*) FROM files"), "3");
  const std::string closed = docs() + "/closed";
  // Each return code names the check that failed, as the parent sees nothing else of the child's
  // results.
  const int code = as_user([&] {
    if (chmod(closed.c_str(), 0) != 0) return 2;
    Indexer ix;
    ix.start();
    ix.wait_idle(120);
    const IndexStatus s = ix.status();
    // Restored before the checks, so that an early return does not leave the folder closed to the
    // queries that follow.
    chmod(closed.c_str(), 0755);
    if (s.removed != 0) return 3;
    // One error for two folders: "deeper" lies below the closed one and is not counted again.
    if (s.errors != 1) return 4;
    if (s.message.find("読めないフォルダ（前回の索引は残しています）: " + closed) == std::string::npos) return 5;
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "3");
  // The unreadable folder is also recorded in the index itself, not just in the message.
  EXPECT_NE(one("SELECT v FROM meta WHERE k = 'unlisted'").find(closed), std::string::npos);
  expect_consistent();
}

TEST_F(Safety, AFolderWhoseDriveIsNotMountedKeepsItsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::filesystem::path mnt = home() / "docs";
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m"), 0);
  write("docs/a.txt", "alpha");
  write("docs/b.txt", "bravo");
  IndexStatus s = run_index();
  ASSERT_EQ(s.added, 2) << s.message;
  // The folder still exists and can be listed, so neither test would reveal that the drive is
  // gone; taken at its word, the empty listing would remove both files.
  ASSERT_EQ(umount(mnt.c_str()), 0);  // the bare mount point is an empty folder now
  s = run_index();
  EXPECT_EQ(s.removed, 0);
  EXPECT_NE(s.message.find("読めないフォルダ（前回の索引は残しています）: " + docs()), std::string::npos) << s.message;
  EXPECT_EQ(one("SELECT count(*) FROM files"), "2");
  // Once the folder lists files again, what it lists is the truth.
  write("docs/c.txt", "charlie");
  // c.txt was written to the bare folder underneath, where a.txt and b.txt never existed: two
  // removed, one added.
  s = run_index();
  EXPECT_EQ(s.removed, 2) << s.message;
  EXPECT_EQ(s.added, 1) << s.message;
}

TEST_F(Safety, PathsLongerThanTheSystemLimitAreWalkedAndRead) {
  // Built one folder at a time from a descriptor: the whole path is longer than PATH_MAX.
  const std::string part(200, 'p');
  int dir = open(docs().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  // 25 levels of 200 characters and a slash make 5025 bytes, beyond the 4096 of PATH_MAX on Linux.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent can be closed as soon as the child is open, so only one level is held at a time.
    close(dir);
    dir = next;
  }
  const int fd = openat(dir, "deep.txt", O_WRONLY | O_CREAT, 0644);
  // The leading :: selects the system call, because the fixture's own write() hides it.
  ASSERT_EQ(::write(fd, "deepword", 8), 8);
  close(fd);
  close(dir);
  IndexStatus s = run_index();
  EXPECT_EQ(s.added, 1) << s.message;
  EXPECT_EQ(s.errors, 0) << s.message;
  EXPECT_EQ(hits("deepword"), 1);
  // Taken down through descriptors, since a call given the whole path would fail with
  // ENAMETOOLONG.
  remove_deep(docs(), part);
}

TEST_F(Safety, TheProgramsOwnFilesAreNeverIndexed) {
  write("docs/a.txt", "alpha");
  write("faq.db", "faq store");
  write("quarvel.old.log", "an older log with alpha in it");
  write("feedback.ini", "[x]");
  // Registers the program folder itself, which puts the index, the log and the settings within
  // reach of the scan.
  ini("", {home().string()});
  run_index();
  // Changes the log between the runs and adds the searched word to it; an indexed log would raise
  // the hits for "alpha" above 1.
  settings::log("[test] a log line with alpha in it");
  run_index();
  const std::string names = one("SELECT group_concat(name, ',') FROM files");
  EXPECT_EQ(names, "a.txt");
  EXPECT_EQ(hits("alpha"), 1);
}

TEST_F(Safety, DataFilesAreCreatedForTheUserOnly) {
  write("docs/a.txt", "alpha");
  run_index();
  settings::log("[test] line");
  for (const char* name : {"quarvel.db", "quarvel.db-wal", "quarvel.db-shm", "quarvel.log"}) {
    struct stat st {};
    if (stat((home() / name).c_str(), &st) != 0) continue;  // the journals may be gone after a checkpoint
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A file that exists keeps its mode.
  ASSERT_EQ(chmod((home() / "quarvel.db").c_str(), 0640), 0);
  // 0640 differs from the 0600 of a new file, so the check below would notice if this run made the
  // file anew or reset its mode.
  run_index(true);
  struct stat st {};
  ASSERT_EQ(stat((home() / "quarvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A folder the program creates for the index is private too.
  ini("index_dir = " + (home() / "made" / "here").string());
  // Neither "made" nor "here" exists yet, so the run has to create both levels.
  run_index();
  ASSERT_EQ(stat((home() / "made" / "here").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Safety, OrphanBodyRowsLeftByAnOlderFaultAreRemovedByTheNextRun) {
  write("docs/a.txt", "alpha");
  write("docs/b.txt", "bravo");
  run_index();
  {
    Database d = db();
    // Leaves two bodies in docs_store with no files row.
    d.exec("DELETE FROM files");  // what a removal in another process used to leave
  }
  write("docs/c.txt", "charlie");
  // a.txt and b.txt are unknown again and are indexed anew beside c.txt. The leftover bodies must
  // be gone, or "bravo" would be found in an orphan as well.
  IndexStatus s = run_index();
  EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
  EXPECT_EQ(one("SELECT count(*) FROM files"), "3");
  expect_consistent();
  EXPECT_NE(log_text().find("ファイルの行がない本文を 2 件消しました"), std::string::npos);
  EXPECT_EQ(hits("bravo"), 1);
}

TEST_F(Safety, AnIndexOfANewerVersionIsRefusedAndLeftUntouched) {
  write("docs/a.txt", "alpha");
  run_index();
  {
    Database d = db();
    d.exec("PRAGMA user_version = 99");
    // Moves everything from the write-ahead log into the main file, so that the bytes read next
    // include the new version number and can be compared.
    d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string before = testutil::read_file(home() / "quarvel.db");
  // Even a forced run must not write to it.
  IndexStatus s = run_index(true);
  EXPECT_NE(s.message.find("新しい Kelmora で作られています"), std::string::npos) << s.message;
  EXPECT_EQ(testutil::read_file(home() / "quarvel.db"), before);
}

TEST_F(Safety, ADamagedIndexSaysSoInJapanese) {
  // Without SQLite's header the file is not recognised as a database.
  write("quarvel.db", std::string(8192, 'x'));
  IndexStatus s = run_index();
  EXPECT_NE(s.message.find("データベースのファイルが壊れています"), std::string::npos) << s.message;
  EXPECT_NE(s.message.find("quarvel index --rebuild"), std::string::npos) << s.message;
  settings::Settings cfg = settings::read_ini();
  const std::string aside = set_aside(cfg);
  EXPECT_EQ(testutil::read_file(aside), std::string(8192, 'x')) << "moved aside, never deleted";
  write("docs/a.txt", "alpha");
  // The old name is free after set_aside(), so this run starts a new index.
  s = run_index();
  EXPECT_EQ(s.added, 1) << s.message;
}

TEST_F(Safety, SearchingWorksInAProgramFolderThatCannotBeWritten) {
  write("docs/a.txt", "alpha");
  run_index();
  const int code = as_user([&] {
    // The folder can be read but no file can be created in it, which also rules out new SQLite
    // journal files beside the index.
    if (chmod(home().c_str(), 0555) != 0) return 2;
    int rc = 0;
    try {
      if (hits("alpha") != 1) rc = 3;
    } catch (const std::exception& e) {
      fprintf(stderr, "%s\n", e.what());
      rc = 4;
    }
    chmod(home().c_str(), 0755);
    return rc;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Safety, AFullDiskGivesAJapaneseMessageAndTheNextRunSucceeds) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::filesystem::path small = home() / "small";
  std::filesystem::create_directory(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);
  // Unmounts even when an ASSERT ends the test early. MNT_DETACH works while files are still open,
  // and `d` and `st`, declared later, are destroyed before it.
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  ini("index_dir = " + small.string());
  // 40 files of 60000 bytes make 2.4 million bytes of text, more than twice what the 1 MiB file
  // system holds.
  for (int i = 0; i < 40; ++i) write("docs/f" + std::to_string(i) + ".txt", std::string(60000, 'a' + i % 26));
  IndexStatus s = run_index();
  EXPECT_NE(s.message.find("ディスクがいっぱいで書き込めません（" + small.string() + "・空き "), std::string::npos)
      << s.message;
  // Remounting raises the limit but keeps the contents, so the next run has to continue from
  // whatever the failed one left.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
  s = run_index();
  EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
  Database d(small / "quarvel.db");
  Statement st = d.prepare("SELECT count(*) FROM files");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int(0), 40);
}

}  // namespace
}  // namespace quarvel::index

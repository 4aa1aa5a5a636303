/*
 * Checks what an index run leaves in the database for the files in the fixture's docs folder. The
 * usual test writes files and settings, calls run_index, then compares the saved rows and the
 * counters in the returned IndexStatus. A second run over the same folder shows which files are
 * read again, which are left alone and which rows are removed. Two tests call plan_root and then
 * index_root themselves, because they need a stop or a deletion at an exact point. A file's text
 * is found through docs_store.rowid, which equals files.id.
 */
#include "index/scan.h"

#include <gtest/gtest.h>

#include "extract/opendocument.h"
#include "extract/plain_text.h"
#include "extract/zip_package.h"
#include "index/kinds.h"
#include "platform/office.h"
#include "platform/paths.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

using Row = std::pair<std::string, std::string>;

class Scan : public testutil::IndexFixture {
 protected:
  // Takes a path relative to docs and sets an exact time. Call it after write, since writing the
  // file again gives it a new time.
  void set_mtime(const std::string& relative, double seconds) {
    testutil::set_mtime(home() / "docs" / platform::os_path(relative), seconds);
  }
};

TEST_F(Scan, FirstRunSavesEveryFileWithItsStatusAndNote) {
  // Both limits are set low so that small test files can cross them: 1 MB is 1048576 bytes, and
  // huge.txt has one byte more.
  ini("max_mb = 1\nmax_chars = 10000\n");
  write("docs/a.txt", "hello 日本語");
  write("docs/empty.txt", "");
  write("docs/blank.md", " \r\n\n\t ");
  // The explicit length 5 keeps the byte after the \0; without it the string would end after three
  // bytes.
  write("docs/bin.txt", std::string("\x01\x02\x03\0\x04", 5));
  write("docs/huge.txt", std::string(1048577, 'h'));
  write("docs/old.doc", "legacy");
  write("docs/huge.doc", std::string(1048577, 'd'));
  write("docs/long.txt", std::string(30000, 'L'));
  write("docs/report.docx", "not yet readable here");
  write("docs/data.xyz", "no reader takes it");

  IndexStatus s = run_index();
  auto r = rows();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r["a.txt"], Row("ok", ""));
  EXPECT_EQ(r["empty.txt"], Row("empty", "文字がありません"));
  EXPECT_EQ(r["blank.md"], Row("empty", "文字がありません"));
  EXPECT_EQ(r["bin.txt"], Row("error", std::string(extract::NOT_TEXT)));
  EXPECT_EQ(r["huge.txt"], Row("skip", skip_note(1048577)));
  EXPECT_EQ(r["huge.doc"].first, "skip") << "the size test comes before the legacy test";
  // Saved as pending by the scan, then read by the legacy pass at the end of the run (by the
  // stand-in office on Linux; Windows has no office layer yet, and says so).
  EXPECT_EQ(r["old.doc"], platform::is_windows() ? Row("error", platform::no_office_note()) : Row("ok", ""));
  // The 30000 characters are cut to max_chars, 10000, and the note gives the size of the whole
  // file: 30000 / 1024 is 29.3, shown as 29 KB.
  EXPECT_EQ(r["long.txt"].first, "partial");
  EXPECT_EQ(r["long.txt"].second,
            "長いので先頭 約10,000 文字だけ索引にしました（ファイルは 29 KB。ini の max_chars）");
  EXPECT_EQ(r["report.docx"], Row("error", std::string(extract::NOT_OFFICE)));
  EXPECT_EQ(r["data.xyz"], Row("name", std::string(NAME_NOTE)));
  EXPECT_EQ(one("SELECT kind FROM files WHERE name = 'data.xyz'"), "other");

  // The chars column holds the number of characters kept, not the 30000 in the file.
  EXPECT_EQ(one("SELECT chars FROM files WHERE name = 'long.txt'"), "10000");
  EXPECT_EQ(one("SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid "
                "WHERE files.name = 'a.txt'"),
            "hello 日本語");
  // Every file is findable by its name, whatever its status.
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "10");
  EXPECT_EQ(s.added, 10);
  // bin.txt, report.docx and the two skipped files, and on Windows old.doc
  EXPECT_EQ(s.errors, platform::is_windows() ? 5 : 4);
  EXPECT_EQ(s.names, 1);
  EXPECT_EQ(s.scanned, 10);
  // Ten files less the two .doc files make 8. The count includes huge.txt, which is skipped, and
  // data.xyz, which is listed by name only.
  EXPECT_EQ(s.todo_total, 8);  // legacy files are not counted among the files to read
  EXPECT_EQ(s.todo_done, 8);
  // The legacy pass counts the files it reads: huge.doc was skipped before it.
  EXPECT_EQ(s.legacy_total, 1);
}

TEST_F(Scan, HugeSizeSettingsMeanAsLargeAsPossible) {
  // Products of these values used to wrap: every file skipped as too big "(0 MB)", every text
  // emptied, or cut to four characters.
  const std::string body = std::string(1000, 'k') + " 末尾";
  // The tail after the 1000 letters would be the first thing lost if a limit cut the text, so
  // comparing the whole body shows that nothing was cut.
  write("docs/a.txt", body);
  // The values overflow in different ways. 99999999999999999999 does not fit in 64 bits at all.
  // 4611686018427387904 is 2^62 and does fit, but four times it is 2^64, which wraps to 0.
  for (const std::string settings : {"max_mb = 100000000000000\n", "max_chars = 99999999999999999999\n",
                                     "max_chars = 4611686018427387904\n",
                                     "max_mb = 99999999999999999999\nmax_chars = 9223372036854775807\n"}) {
    SCOPED_TRACE(settings);
    ini(settings);
    // The file stays the same from one round to the next, so the run has to be forced; otherwise
    // the row saved under the earlier settings would be kept and the new ones would go untested.
    run_index(true);
    EXPECT_EQ(rows()["a.txt"], Row("ok", ""));
    EXPECT_EQ(one("SELECT body FROM docs_store"), body);
  }
}

TEST_F(Scan, OfficeAndPdfFilesAreReadByTheirReaders) {
  // What the readers give, before the OCR pass reads the scan's picture.
  ini("ocr = いいえ");
  const auto data = std::filesystem::path(KELMORA_SOURCE_DIR) / "tests" / "data" / "office";
  for (const char* f : {"report.docx", "sheets.xlsx", "slides.pptx", "multipage.pdf", "scan.pdf", "report.odt",
                        "sheets.ods", "slides.odp", "drawing.odg", "locked.odt"}) {
    // copy_file makes no folders, so docs must exist by now.
    std::filesystem::copy_file(data / f, home() / "docs" / f);
  }
  run_index();
  auto r = rows();
  for (const char* f : {"report.docx", "sheets.xlsx", "slides.pptx", "report.odt", "sheets.ods", "slides.odp", "drawing.odg"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(r[f], Row("ok", ""));
  }
  EXPECT_EQ(r["locked.odt"], Row("error", std::string(extract::ODF_ENCRYPTED)));
  // In LIKE, "_" stands for exactly one character, so '.od_' picks the five OpenDocument files.
  // The subquery sorts them by name to fix the order of the joined kinds. locked.odt still counts
  // as word: a file keeps its kind even when its reader fails.
  EXPECT_EQ(one("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM files WHERE ext LIKE '.od_' ORDER BY name)"),
            "ppt word word excel ppt");  // drawing, locked, report, sheets, slides
  // The text of a spreadsheet starts each sheet with a heading line and puts a tab between cells.
  // The .ods and .xlsx files are expected to give the same text here.
  EXPECT_NE(one("SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = 'sheets.ods'")
                .find("[シート] 売上\n支店\t金額"),
            std::string::npos);
  EXPECT_EQ(r["multipage.pdf"], Row("ok", ""));
  // A PDF that opens but holds no text is saved as empty, not as an error.
  EXPECT_EQ(r["scan.pdf"], Row("empty", "文字を持たない PDF（スキャンした画像など）"));
  EXPECT_NE(one("SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = 'sheets.xlsx'")
                .find("[シート] 売上\n支店\t金額"),
            std::string::npos);
  EXPECT_EQ(one("SELECT kind FROM files WHERE name = 'slides.pptx'"), "ppt");
}

TEST_F(Scan, FilesNoReaderTakesAreListedByNameOnlyAndNeverOpened) {
  ini("max_mb = 1\n");
  write("docs/a.txt", "readable");
  IndexStatus first = run_index();
  EXPECT_EQ(first.names, 0);
  // The time of the first read is kept so that the later comparison can prove a.txt was left
  // alone.
  const double read_at = indexed_at("a.txt");
  // Files an older index passed over join it on the next run; the others are not read again.
  write("docs/man/ls.1.gz", std::string("\x1f\x8b\x08\x00", 4));
  write("docs/README", "no extension");
  write("docs/disk.iso", std::string(1048577, 'i'));  // over max_mb, yet nothing to skip
  write("docs/data.bin", "never opened");
  write("docs/.hidden.gz", "hidden");
  write("docs/x.tmp", "excluded by name");
  std::vector<std::string> opened;
  // The hook records each path about to be read. It holds a reference to the local vector, so it
  // must be cleared before this test ends, or a later run would write to a vector that is gone.
  detail::before_read = [&](const std::string& path) { opened.push_back(path); };
  IndexStatus s = run_index();
  detail::before_read = nullptr;
  EXPECT_EQ(opened, std::vector<std::string>{});
  // Six files were written, but .hidden.gz is hidden and x.tmp matches an exclusion, so neither
  // gets a row, not even by name.
  EXPECT_EQ(s.added, 4);
  EXPECT_EQ(s.updated, 0);
  // disk.iso is over the size limit, yet it is not counted as an error as a skipped file would be:
  // the limit matters only for files that would be read.
  EXPECT_EQ(s.errors, 0);
  EXPECT_EQ(s.names, 4);
  EXPECT_EQ(indexed_at("a.txt"), read_at);
  const Row name_only("name", std::string(NAME_NOTE));
  auto r = rows();
  EXPECT_EQ(r.size(), 5u);
  for (const char* f : {"man/ls.1.gz", "README", "disk.iso", "data.bin"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(r[f], name_only);
  }
  EXPECT_EQ(one("SELECT count(*) FROM files WHERE kind = 'other' AND chars = 0"), "4");
  // The name is searchable even though there is no text, because a name-only file still has its
  // own docs_store row.
  EXPECT_EQ(one("SELECT name FROM docs_store WHERE rowid = (SELECT id FROM files WHERE name = 'disk.iso')"), "disk.iso");
  // Unchanged name-only files are passed over like any other.
  EXPECT_EQ(run_index().todo_total, 0);
}

TEST_F(Scan, AFileWhoseKindChangesWithTheSettingsIsReadAgain) {
  write("docs/todo.note", "buy milk");
  write("docs/a.txt", "unchanged");
  run_index();
  EXPECT_EQ(rows()["todo.note"].first, "name");
  const double read_at = indexed_at("a.txt");
  // The file on disk is untouched; only the settings move .note from name-only to text. .txt is
  // listed as well so that a.txt keeps its kind and serves as the control.
  ini("text_exts = .txt,.note\n");
  IndexStatus s = run_index();
  EXPECT_EQ(s.updated, 1);
  EXPECT_EQ(rows()["todo.note"], Row("ok", ""));
  EXPECT_EQ(one("SELECT kind FROM files WHERE name = 'todo.note'"), "text");
  EXPECT_EQ(one("SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = 'todo.note'"),
            "buy milk");
  EXPECT_EQ(indexed_at("a.txt"), read_at);
  // Taken out of text_exts again, it is listed by its name only, and its text is gone.
  ini("text_exts = .txt\n");
  EXPECT_EQ(run_index().updated, 1);
  EXPECT_EQ(rows()["todo.note"].first, "name");
  EXPECT_EQ(one("SELECT body FROM docs_store JOIN files ON files.id = docs_store.rowid WHERE files.name = 'todo.note'"), "");
}

TEST_F(Scan, UnchangedFilesAreNotReadAgainUnlessForced) {
  write("docs/a.txt", "first");
  set_mtime("a.txt", 1700000000.2);
  run_index();
  const double first = indexed_at("a.txt");

  // Both times fall in second 1700000000, and a difference this small must not count as a change.
  set_mtime("a.txt", 1700000000.7);  // moved by half a second, same size
  IndexStatus again = run_index();
  EXPECT_EQ(indexed_at("a.txt"), first);
  EXPECT_EQ(again.updated, 0);
  EXPECT_EQ(again.todo_total, 0);

  IndexStatus forced = run_index(true);
  // A forced run stamps the row anew, although size and time give no reason to read the file.
  EXPECT_GT(indexed_at("a.txt"), first);
  EXPECT_EQ(forced.updated, 1);

  // "first" and "other" both have five bytes, so only the time, now about five seconds later, can
  // reveal the change.
  write("docs/a.txt", "other");  // same size, new time
  set_mtime("a.txt", 1700000005.0);
  EXPECT_EQ(run_index().updated, 1);
  EXPECT_EQ(one("SELECT body FROM docs_store"), "other");
}

TEST_F(Scan, PendingRowsAreReadAgainAndStayFindable) {
  write("docs/old.doc", "legacy");
  run_index();
  // On Windows the first run leaves an error here, on Linux ok. In both cases an unchanged file is
  // not tried again.
  EXPECT_EQ(run_index().updated, 0);
  // A row left pending (a stopped legacy pass) is read again although the file is unchanged.
  {
    // The handle lives in its own block so that it is gone before the next run opens the database.
    Database d = db();
    d.prepare("UPDATE files SET status = 'pending'").run();
  }
  IndexStatus again = run_index();
  EXPECT_EQ(again.updated, 1);
  EXPECT_EQ(rows()["old.doc"].first, platform::is_windows() ? "error" : "ok");
  // The second reading updates the existing row; it does not add another for the same file.
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
}

TEST_F(Scan, VanishedFilesAndSwitchedOffKindsAreRemoved) {
  write("docs/keep.txt", "k");
  write("docs/gone.txt", "g");
  write("docs/paper.pdf", "%PDF");
  run_index();
  EXPECT_EQ(rows().size(), 3u);
  std::filesystem::remove(home() / "docs" / "gone.txt");
  ini("pdf = no\n");
  IndexStatus s = run_index();
  // The two removals have different causes: gone.txt is no longer on disk, while paper.pdf is
  // still there but its kind is switched off. Such a file is dropped altogether, not listed by
  // name.
  EXPECT_EQ(s.removed, 2);
  auto r = rows();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.contains("keep.txt"));
  // The text tables must shrink along with files, or searches could still hit removed documents.
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM docs_bi"), "1");
}

TEST_F(Scan, AStopDuringPlanningRemovesNothing) {
  write("docs/a.txt", "a");
  run_index();
  std::filesystem::remove(home() / "docs" / "a.txt");
  settings::Settings cfg = settings::read_ini();
  Con con = connect(cfg);
  Indexer ix;
  // The stop is set before planning, so the plan cannot have seen the whole folder. A file missing
  // from an incomplete plan may simply not have been reached, so index_root must not take it as
  // deleted. Here a.txt really is gone, and its row still stays until a complete run.
  ix.cancel();
  RootPlan plan = plan_root(ix, con, cfg, docs(), false);
  EXPECT_FALSE(plan.complete);
  std::vector<LegacyItem> legacy;
  index_root(ix, con, cfg, plan, legacy);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
}

TEST_F(Scan, AFileThatVanishesBeforeItIsReadBecomesAnError) {
  write("docs/a.txt", "a");
  write("docs/b.txt", "b");
  settings::Settings cfg = settings::read_ini();
  Con con = connect(cfg);
  Indexer ix;
  RootPlan plan = plan_root(ix, con, cfg, docs(), false);
  ASSERT_EQ(plan.todo.size(), 2u);
  // The deletion falls between planning and reading, so the plan still lists a.txt. The failure is
  // saved in that file's row, and the run goes on to b.txt.
  std::filesystem::remove(home() / "docs" / "a.txt");
  std::vector<LegacyItem> legacy;
  index_root(ix, con, cfg, plan, legacy);
  auto r = rows();
  EXPECT_EQ(r["a.txt"].first, "error");
  EXPECT_EQ(r["a.txt"].second, "ファイルを開けません: ファイルまたはフォルダが見つかりません");
  EXPECT_EQ(r["b.txt"].first, "ok");
}

TEST_F(Scan, NamesThatAreNotUtf8AreIndexedReadablyAndStillOpen) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows names are UTF-16: no name is made of other bytes";
  // 93 FA is 日 and 96 7B is 本. The last byte, 7B, is also the ASCII "{", so the bytes have to be
  // decoded in pairs.
  const std::string raw = "\x93\xFA\x96\x7B.txt";  // 日本.txt in Shift_JIS
  write("docs/" + raw, "contents");
  run_index();
  Database d = db();
  Statement st = d.prepare("SELECT path, name, status FROM files");
  ASSERT_TRUE(st.step());
  const std::string path = st.column_text(0);
  EXPECT_EQ(st.column_text(1), "日本.txt");
  EXPECT_EQ(st.column_text(2), "ok");
  // name holds the readable form, but path must still lead back through os_path to the exact bytes
  // on disk, or the file could not be opened from a search result.
  EXPECT_TRUE(std::filesystem::exists(platform::os_path(path)));
  EXPECT_EQ(one("SELECT name FROM docs_store"), "日本.txt");
  // A second run finds the same file unchanged.
  EXPECT_EQ(run_index().updated, 0);
}

TEST_F(Scan, NamesDifferingOnlyInLetterCaseAreTwoFiles) {
  if (platform::is_windows()) GTEST_SKIP() << "On Windows the two names are one file (tests/windows/e2e)";
  write("docs/Report.txt", "upper");
  write("docs/report.txt", "lower");
  run_index();
  // Paths are compared with their case, so neither file overwrites the other's row, and the second
  // run finds both unchanged.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(run_index().updated, 0);
}

TEST(ExtOf, TakesTheLastDotButNotALeadingOne) {
  struct Case {
    std::string name, ext;
  };
  // The extension is lowercased and keeps its dot. In "..txt" the last dot has only another dot
  // before it, so it counts as leading and there is no extension. "a." does have one, the dot
  // alone.
  const Case cases[] = {{"a.TXT", ".txt"}, {"a.tar.GZ", ".gz"}, {"noext", ""},
                        {".bashrc", ""},   {"..txt", ""},      {"a.", "."}};
  for (const Case& c : cases) EXPECT_EQ(ext_of(c.name), c.ext) << c.name;
}

}  // namespace
}  // namespace quarvel::index

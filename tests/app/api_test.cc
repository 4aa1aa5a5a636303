/*
 * Checks the program's Api calls end to end, from registering folders through index runs to
 * search, preview and the log. Most tests write files and settings through the fixture, start a
 * run, block on INDEXER.wait_idle, and then compare the JSON answers, the settings file or rows of
 * the database. INDEXER is shared by the tests, so a run must be over before its results are read
 * and before the next test begins. Many answers are compared whole, message included, so a changed
 * wording or an added key fails a test.
 */
#include "app/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "index/indexer.h"
#include "settings/settings.h"
#include "testutil/index_fixture.h"

namespace quarvel::app {
namespace {

using index::INDEXER;

class ApiTest : public testutil::IndexFixture {
 protected:
  // The run is told to stop and waited for before the base class has its turn, since a run still
  // going would work on the fixture's files and carry over into the next test through INDEXER.
  // Without the cancel, the wait would last as long as the run itself.
  void TearDown() override {
    INDEXER.cancel();
    INDEXER.wait_idle(600);
    IndexFixture::TearDown();
  }
  // Builds the complete answer of a call that returns only these two keys. Comparing with it also
  // proves that no third key is there, which is why answers with more or fewer keys are written
  // out separately.
  json ok(bool ok, const std::string& message) { return {{"ok", ok}, {"message", message}}; }
  // Reads the list back from quarvel.ini instead of asking the Api, so a test sees what was really
  // saved, in file order and with normalised paths.
  std::vector<std::string> registered() { return settings::read_ini().folders; }
  Api api;
};

TEST_F(ApiTest, GetSettingsSummarisesTheProgram) {
  json s = api.get_settings();
  EXPECT_EQ(s["app"], "Kelmora");
  EXPECT_EQ(s["version"], "1.1.1");
  EXPECT_EQ(s["build"], "1.1.1.014_20261030_234722");
  // The braces make a JSON array of one string, not a bare string.
  EXPECT_EQ(s["folders"], json({docs()}));
  EXPECT_EQ(s["kinds"]["ppt"], "PowerPoint");
  EXPECT_EQ(s["kinds"]["text"], "テキスト");
  EXPECT_EQ(s["ini"], (home() / "quarvel.ini").string());
  EXPECT_EQ(s["db"], (home() / "quarvel.db").string());
  EXPECT_EQ(s["page_size"], 100);
  EXPECT_EQ(s["legacy_office"], true);
  EXPECT_EQ(s["search_as_you_type"], true);
  // parse_flag takes only 1, true, yes, on and はい as true, so this word turns off a flag whose
  // default is true. The same Api object must show the change, because the settings are read again
  // on each call.
  ini("[search]\nsearch_as_you_type = いいえ\n");
  EXPECT_EQ(api.get_settings()["search_as_you_type"], false);
}

TEST_F(ApiTest, AddFolderChecksAndRegisters) {
  ini("", {docs()});
  std::filesystem::create_directories(home() / "docs" / "inner");
  std::filesystem::create_directories(home() / "docs2");
  EXPECT_EQ(api.add_folder(""), ok(false, "フォルダが見つかりません: "));
  // Blanks are trimmed before the check, so the message ends with an empty path just as it does
  // for the empty text.
  EXPECT_EQ(api.add_folder("   "), ok(false, "フォルダが見つかりません: "));
  EXPECT_EQ(api.add_folder((home() / "missing").string()),
            ok(false, "フォルダが見つかりません: " + (home() / "missing").string()));
  write("notes.txt", "a file, not a folder");
  EXPECT_EQ(api.add_folder((home() / "notes.txt").string()),
            ok(false, "フォルダではなくファイルです: " + (home() / "notes.txt").string() +
                          "\nそのファイルのあるフォルダを指定してください"));
  // The trailing slash must be gone before paths are compared; otherwise one folder could be
  // registered twice.
  EXPECT_EQ(api.add_folder(docs() + "/"), ok(false, "すでに登録してあります"));
  // Surrounding quotes and the "/./" step are removed first; only then does the path show itself
  // as lying inside docs().
  EXPECT_EQ(api.add_folder("\"" + docs() + "/./inner\""),
            ok(false, "登録済みのフォルダの中にあります（" + docs() + "）。すでに対象です"));
  // None of the refused calls above may have touched the list.
  EXPECT_EQ(registered(), std::vector<std::string>{docs()});

  // A sibling whose name merely begins with the registered one is not inside it.
  json r = api.add_folder((home() / "docs2").string());
  EXPECT_EQ(r, ok(true, "登録しました: " + (home() / "docs2").string() + "\n索引を作り始めました"));
  EXPECT_EQ(registered(), (std::vector<std::string>{docs(), (home() / "docs2").string()}));
  // add_folder has started a run by itself, and its reason stays readable in the status after the
  // run is over.
  EXPECT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(INDEXER.status().reason, "フォルダの追加");
}

TEST_F(ApiTest, FolderPathsWithControlCharactersNeverReachTheSettingsFile) {
  write_ini("[index]\n");
  const std::string before = read("quarvel.ini");
  // The second path states its length because a plain C string would end at the leading NUL, and
  // the line break behind it would go untested. The tab in the third breaks no line but is still
  // below 0x20, the bound that has_control_char uses.
  const std::vector<std::string> paths = {
      docs() + "\n[search]\neditor = /bin/sh",
      docs() + std::string("\0\neditor = /bin/sh", 17),  // the check of the folder stops at the NUL
      docs() + "\t",
  };
  for (const std::string& p : paths) {
    // The length tells the three paths apart in a failure report without printing their control
    // characters.
    SCOPED_TRACE(p.size());
    EXPECT_EQ(api.add_folder(p), ok(false, "フォルダのパスに改行などの制御文字が入っています。登録できません"));
    EXPECT_EQ(read("quarvel.ini"), before);
  }
  // Called directly, past the Api's own check: write_folders looks through the complete list
  // before it loads or writes anything, so a refusal leaves the file byte for byte as it was.
  EXPECT_THROW(settings::write_folders({docs() + "\r\nx = y"}), Failure);
  EXPECT_EQ(read("quarvel.ini"), before);
}

TEST_F(ApiTest, AddingAParentAbsorbsRegisteredFolders) {
  write("top/a/1.txt", "one");
  write("top/b/2.txt", "two");
  const std::string top = (home() / "top").string(), a = top + "/a", b = top + "/b";
  ini("", {a, docs(), b});
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  // docs() is registered as well but holds no files, so it does not appear among the roots.
  EXPECT_EQ(one("SELECT group_concat(DISTINCT root) FROM files"), a + "," + b);

  json r = api.add_folder(top);
  EXPECT_EQ(r, ok(true, "登録しました: " + top + "\n中に含まれる登録（" + a + "、" + b +
                            "）は、この登録にまとめました\n索引を作り始めました"));
  // Both inner folders are dropped, docs() keeps its place and the parent goes to the end.
  EXPECT_EQ(registered(), (std::vector<std::string>{docs(), top}));
  ASSERT_TRUE(INDEXER.wait_idle(600));
  // The two files now belong to the parent alone. The count of 2 below shows that they were not
  // indexed a second time under the new root.
  EXPECT_EQ(one("SELECT group_concat(DISTINCT root) FROM files"), top);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "2");
}

TEST_F(ApiTest, FoldersCannotChangeDuringARun) {
  // So many files keep the run busy while the calls below are made.
  for (int i = 0; i < 3000; ++i) write("docs/f" + std::to_string(i) + ".txt", "本文");
  std::filesystem::create_directories(home() / "new");
  ASSERT_EQ(api.index_start(false), ok(true, ""));
  EXPECT_EQ(api.index_start(true), ok(false, "いま更新中です"));
  // Stops the test here if the run is already over, since the refusals below are only given while
  // one is going on.
  ASSERT_TRUE(INDEXER.running());
  EXPECT_EQ(api.add_folder((home() / "new").string()),
            ok(false, "索引の更新中は変えられません。終わってから（または［止める］のあと）にしてください"));
  EXPECT_EQ(api.remove_folder(docs()),
            ok(false, "索引の更新中は外せません。終わってから（または［止める］のあと）にしてください"));
  EXPECT_EQ(registered(), std::vector<std::string>{docs()});
  EXPECT_EQ(api.index_cancel(), json({{"ok", true}}));
  EXPECT_TRUE(INDEXER.wait_idle(600));
}

TEST_F(ApiTest, IndexStartWithoutFoldersStartsNothing) {
  // An empty settings file has no folders section, so the list read from it is empty.
  write_ini("");
  EXPECT_EQ(api.index_start(false), ok(false, "対象フォルダがありません。［対象フォルダ］から足してください"));
  EXPECT_FALSE(INDEXER.running());
}

TEST_F(ApiTest, IndexStatusCountsDownToTheNextAutomaticRun) {
  json before = api.index_status();
  EXPECT_FALSE(before.contains("next_in"));
  EXPECT_EQ(before["auto_update_min"], 60);
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  json after = api.index_status();
  ASSERT_TRUE(after.contains("next_in"));
  // The interval of 60 minutes gives 3600 seconds; ten seconds of slack allow for the time since
  // the run ended.
  EXPECT_GE(after["next_in"].get<int>(), 3590);
  EXPECT_LE(after["next_in"].get<int>(), 3600);
  // Zero lies inside the accepted range of 0 to 1440, so it is kept, and it means no automatic
  // run: the key is then absent, not 0.
  ini("auto_update_min = 0\n");
  EXPECT_FALSE(api.index_status().contains("next_in"));
}

TEST_F(ApiTest, IndexWaitAnswersWhenARunStartsAndOtherwiseAfterItsTime) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const json now = api.index_status();
  const std::int64_t known = now["version"].get<std::int64_t>();

  // Nothing changes: the status comes after the time asked for, the same version.
  auto t0 = Clock::now();
  json quiet = api.index_wait(known, 300);
  // Slightly less than the 300 ms asked for, to leave room for timer rounding.
  EXPECT_GE(seconds(t0), 0.29);
  EXPECT_EQ(quiet["version"], known);
  EXPECT_FALSE(quiet["running"].get<bool>());

  // An unknown or older version is answered at once.
  t0 = Clock::now();
  EXPECT_EQ(api.index_wait(-1, 30000)["version"], known);
  // Far below the 30 seconds asked for, so a call that waited out its time would fail here.
  EXPECT_LT(seconds(t0), 5);

  // A run started while the page waits answers it at once, with a newer version.
  json told;
  t0 = Clock::now();
  // The thread writes `told` and the test reads it only after join(), so no lock is needed.
  std::thread waiter([&] { told = api.index_wait(known, 50000); });
  // Gives the thread time to be inside index_wait before the run starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(api.index_start(false)["ok"], true);
  waiter.join();
  EXPECT_LT(seconds(t0), 30);
  EXPECT_GT(told["version"].get<std::int64_t>(), known);
  // A short run may be over before the answer is put together, so either state is accepted.
  EXPECT_TRUE(told["running"].get<bool>() || told.contains("finished_at"));

  // Its end is told too: waiting on the version seen while running returns once it is over.
  ASSERT_TRUE(INDEXER.wait_idle(600));
  // If `told` already described the finished run, no newer version comes and the call returns
  // after its 5 seconds. The checks below hold in both cases.
  const json ended = api.index_wait(told["version"].get<std::int64_t>(), 5000);
  EXPECT_FALSE(ended["running"].get<bool>());
  EXPECT_TRUE(ended.contains("finished_at"));
}

TEST_F(ApiTest, RemoveFolderForgetsItsFiles) {
  write("docs/a.txt", "a");
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(api.remove_folder(docs()), ok(true, "対象から外し、索引からも消しました: " + docs()));
  EXPECT_TRUE(registered().empty());
  // The rows of files are gone when remove_folder returns. The texts in docs_store are cleared by
  // the run it starts, so that table is checked only after another wait.
  EXPECT_EQ(one("SELECT count(*) FROM files"), "0");
  ASSERT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "0");
}

TEST_F(ApiTest, RemovingALargeFolderListsItsFilesNoMoreAtOnceAndARunClearsTheirTexts) {
  for (int i = 0; i < 1200; ++i) write("big/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "共通 big " + std::to_string(i));
  for (int i = 0; i < 5; ++i) write("docs/k" + std::to_string(i) + ".txt", "共通 kept");
  const std::string big = (home() / "big").string();
  ini("", {docs(), big});
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  // 1200 + 5 files hold the word. The sum is above the default max_results of 1000, so total
  // counts the hits and not the items returned.
  ASSERT_EQ(api.search("共通", json::object())["total"], 1205);

  EXPECT_TRUE(api.remove_folder(big)["ok"]);
  // Gone from every answer as soon as the call returns, while the run clears the stored texts.
  EXPECT_EQ(api.search("共通", json::object())["total"], 5);
  EXPECT_EQ(one("SELECT count(*) FROM files"), "5");
  ASSERT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(INDEXER.status().reason, index::REASON_REMOVE_FOLDER);
  EXPECT_NE(log_text().find("ファイルの行がない本文を 1200 件消しました"), std::string::npos) << log_text();
  EXPECT_EQ(one("SELECT count(*) FROM docs_store"), "5");
  // An FTS5 shadow table with one row for each indexed document, so leftovers in the full-text
  // index would show here even with docs_store cleared.
  EXPECT_EQ(one("SELECT count(*) FROM docs_bi_docsize"), "5");
  // This FTS5 command inserts no row; the statement fails when the structure of the index is
  // inconsistent, for example after a faulty delete.
  db().exec("INSERT INTO docs_bi(docs_bi) VALUES ('integrity-check')");
  EXPECT_EQ(api.search("big", json::object())["total"], 0);
  EXPECT_EQ(api.search("kept", json::object())["total"], 5);
}

TEST_F(ApiTest, SnippetsServeTheFirstThousandIds) {
  write("docs/a.txt", "前文 検索語 後文");
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  // Only id 1 belongs to a file. Ids 2 to 1000 are answered with an empty list, while those from
  // 1001 on get no entry at all.
  json ids = json::array({1});
  for (int i = 2; i <= 1500; ++i) ids.push_back(i);
  json r = api.snippets(ids, "検索語");
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["snippets"].size(), 1000u);
  EXPECT_EQ(r["snippets"]["1"], json({"前文 検索語 後文"}));
  EXPECT_EQ(r["snippets"]["2"], json::array());
  EXPECT_FALSE(r["snippets"].contains("1001"));
}

TEST_F(ApiTest, PreviewCutsTheBodyAndKnowsRemovedFiles) {
  // parse_settings sets no bounds on this key, so a value as small as 5 takes effect.
  ini("[search]\npreview_max_chars = 5\n");
  write("docs/a.txt", "日本語のテキスト");
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  json p = api.preview(1);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["body"], "日本語のテ");
  // The full length is reported, not that of the cut body, and it counts characters: the text has
  // 8 of them in 24 bytes of UTF-8, and the cut falls after the fifth.
  EXPECT_EQ(p["chars"], 8);
  EXPECT_EQ(p["cut"], true);
  EXPECT_EQ(p["name"], "a.txt");
  EXPECT_EQ(p["note"], "");
  std::filesystem::remove(home() / "docs" / "a.txt");
  // The preview comes from the index, so the deleted file is forgotten only through another run.
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(api.preview(1), ok(false, "索引にありません（更新で消えた可能性）"));
}

TEST_F(ApiTest, OpenFileOfAVanishedPathSaysSo) {
  const std::string gone = docs() + "/gone.txt";
  EXPECT_EQ(api.open_file(gone),
            ok(false, "見つかりません（移動・削除された可能性。索引を更新してください）: " + gone));
}

TEST_F(ApiTest, OpenIniStartsTheConfiguredEditorWithTheSettingsFile) {
  const auto marker = home() / "edited.txt";
  // The script writes to a .tmp name and then renames it, so the wait below cannot find the marker
  // while it is still half written.
  auto script = write("bin/editor", "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + ".tmp' && mv '" +
                                        marker.string() + ".tmp' '" + marker.string() + "'\n");
  chmod(script.c_str(), 0755);
  write_ini("[search]\neditor = \"" + script.string() + "\"\n");
  EXPECT_EQ(api.open_ini(), ok(true, "設定ファイルを開きました。保存すると次の検索・次の更新から効きます"));
  // The editor is a process of its own and may finish after open_ini has returned, hence the wait.
  // Its first argument must be the path of the settings file.
  EXPECT_EQ(testutil::wait_for_file(marker), (home() / "quarvel.ini").string());
}

TEST_F(ApiTest, PickFolderWithoutAWindowSaysWhy) {
  json r = api.pick_folder();
  EXPECT_EQ(r["ok"], false);
  // Only the beginning is compared, because the reason that follows depends on the machine.
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("フォルダを選べません: "));
  // With a dialog set, its answer is passed on unchanged, even with an empty message.
  api.set_folder_dialog([] { return json({{"ok", false}, {"message", ""}}); });
  EXPECT_EQ(api.pick_folder(), ok(false, ""));
}

TEST_F(ApiTest, FoldersAndProblemsReportTheIndex) {
  ini("max_mb = 1\n", {docs(), (home() / "missing").string()});
  write("docs/good.txt", "good");
  write("docs/bad.txt", std::string("\x01\x02\0\x03\x04", 5));
  // One byte over the limit of 1 MB (1048576 bytes) set by max_mb.
  write("docs/big.txt", std::string(1048577, 'b'));
  write("docs/empty.txt", "");
  write("docs/archive.gz", std::string(1048577, 'g'));  // listed by its name: neither read nor a problem
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  json f = api.folders();
  ASSERT_EQ(f["ok"], true);
  EXPECT_EQ(f["total"], 5);
  EXPECT_EQ(f["mode"], "bigram");
  EXPECT_EQ(f["mode_label"], "2文字ずつ");
  EXPECT_EQ(f["min_len"], 2);
  EXPECT_GT(f["db_size"].get<std::int64_t>(), 0);
  EXPECT_FALSE(f["last_update"].get<std::string>().empty());
  ASSERT_EQ(f["folders"].size(), 2u);
  // The five files are one read (good.txt), two bad (bad.txt and big.txt), one listed by name
  // (archive.gz) and empty.txt, which none of the three counts below includes.
  EXPECT_EQ(f["folders"][0]["files"], 5);
  EXPECT_EQ(f["folders"][0]["ok"], 1);
  EXPECT_EQ(f["folders"][0]["bad"], 2);
  EXPECT_EQ(f["folders"][0]["name_only"], 1);
  EXPECT_EQ(f["folders"][0]["exists"], true);
  EXPECT_GT(f["folders"][0]["last"].get<double>(), 0);
  // A registered folder that does not exist is still listed, with every count at zero.
  EXPECT_EQ(f["folders"][1], json({{"path", (home() / "missing").string()}, {"exists", false}, {"files", 0},
                                   {"ok", 0}, {"bad", 0}, {"cloud", 0}, {"name_only", 0}, {"last", 0}}));
  json p = api.problems();
  ASSERT_EQ(p["ok"], true);
  std::vector<std::string> order;
  // Cuts off docs() and the slash after it, which leaves the bare file name.
  for (const json& row : p["rows"]) order.push_back(row["status"].get<std::string>() + " " + row["path"].get<std::string>().substr(docs().size() + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"empty empty.txt", "error bad.txt", "skip big.txt"}));
  // One more than the folder's bad count, since an empty file is listed as a problem but is not
  // counted as an error.
  EXPECT_EQ(p["total"], 3);
  EXPECT_EQ(INDEXER.status().errors, 2);
  EXPECT_EQ(INDEXER.status().names, 1);
}

// A gzip file written by zlib, as man pages are kept.
void write_gzip(const std::filesystem::path& path, const std::string& text) {
  gzFile gz = gzopen(path.c_str(), "wb");
  // A failing ASSERT leaves only this helper; the calling test goes on and fails later at its own
  // checks.
  ASSERT_NE(gz, nullptr);
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  // zlib holds data back until the file is closed, so the gzip file is complete only after this
  // call.
  gzclose(gz);
}

TEST_F(ApiTest, EveryFileIsFoundByItsNameInBothModesAndTheKindFilterOffersOther) {
  std::filesystem::create_directories(home() / "docs" / "man");
  write_gzip(home() / "docs" / "man" / "ls.1.gz", ".TH LS 1\nlist directory contents\n");
  // The explicit length of 10 (three bytes and seven letters) is needed because the text starts
  // with a NUL.
  write("docs/data.bin", std::string("\x00\x01\x02meeting", 10));
  std::filesystem::copy_file(std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/office/report.odt",
                             home() / "docs" / "meeting.odt");
  write("docs/notes.txt", "notes of the meeting");
  struct Case {
    std::string q;
    std::vector<std::string> kinds;
    std::vector<std::string> names;  // of the hits, in name order
  };
  const std::vector<Case> cases = {
      {"meeting", {}, {"meeting.odt", "notes.txt"}},  // the bytes inside data.bin are not read
      {"meeting", {"word"}, {"meeting.odt"}},
      {"売上", {}, {"meeting.odt"}},                   // OpenDocument text is read
      {"ls.1", {"other"}, {"ls.1.gz"}},
      {"ls", {"other"}, {"ls.1.gz"}},  // shorter than the trigram index: the names are scanned
      {"data", {"other", "pdf"}, {"data.bin"}},
      {"", {"other"}, {"data.bin", "ls.1.gz"}},  // listing without words
  };
  for (const std::string mode : {"bigram", "trigram"}) {
    SCOPED_TRACE(mode);
    ini("index_mode = " + mode + "\n");
    api.index_start(false);
    ASSERT_TRUE(INDEXER.wait_idle(600));
    // Makes sure the run has really rebuilt the index in the new mode; otherwise the second round
    // would only repeat the first.
    ASSERT_EQ(api.folders()["mode"], mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.q);
      // Without words a search lists files only when browse is set, so it is true just for the
      // empty query. Sorting by name makes the order of the hits predictable.
      const json r = api.search(c.q, {{"kinds", c.kinds}, {"browse", c.q.empty()}, {"sort", "name"}});
      ASSERT_EQ(r["ok"], true) << r.dump();
      std::vector<std::string> names;
      for (const json& item : r["items"]) names.push_back(item["name"]);
      EXPECT_EQ(names, c.names);
      for (const json& item : r["items"]) {
        if (item["ext"] == ".gz" || item["ext"] == ".bin") {
          EXPECT_EQ(item["kind"], "other");
          EXPECT_EQ(item["status"], "name");
          EXPECT_EQ(item["note"], "中身を読む方法のない種類です（ファイル名で当たります）");
        }
      }
    }
  }
  EXPECT_EQ(api.get_settings()["kinds"]["other"], "その他");
}

TEST_F(ApiTest, RegisteringAFolderOfNameOnlyFilesSaysSo) {
  const std::filesystem::path man = home() / "man";
  std::filesystem::create_directories(man / "man1");
  write_gzip(man / "man1" / "ls.1.gz", ".TH LS 1\n");
  write_gzip(man / "man1" / "cp.1.gz", ".TH CP 1\n");
  // skip_hidden keeps this file out and the default pattern *.tmp the next one, so the counts
  // below stay at 2.
  write("man/.hidden.gz", "hidden files stay out");
  write("man/index.tmp", "so do excluded names");
  EXPECT_EQ(api.add_folder(man.string())["ok"], true);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  const std::string message = INDEXER.status().message;
  EXPECT_TRUE(message.starts_with("索引を更新しました（追加 2／更新 0／削除 0／読めない 0／名前だけ 2 件・")) << message;
  EXPECT_NE(message.find("\n中身を読める種類のファイルがないフォルダ（ファイル名で探せます）: " + man.string() + "（名前だけ 2 件）"),
            std::string::npos)
      << message;
  // Said once, when the folder is first indexed.
  api.index_start(false);
  ASSERT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(INDEXER.status().message.find("中身を読める"), std::string::npos) << INDEXER.status().message;
  // A newly registered folder goes to the end of the list, so back() is the one added here.
  const json folders = api.folders()["folders"];
  EXPECT_EQ(folders.back()["path"], man.string());
  EXPECT_EQ(folders.back()["name_only"], 2);
  EXPECT_EQ(folders.back()["bad"], 0);
}

TEST_F(ApiTest, SearchFailuresAreAnsweredAndLogged) {
  // 4096 equal bytes are no SQLite header, so the file exists but cannot be opened as a database.
  write("quarvel.db", std::string(4096, 'z'));
  json r = api.search("alpha", nullptr);
  const std::string text = "DatabaseError: データベースのファイルが壊れています（" + (home() / "quarvel.db").string() + "）";
  json want = ok(false, text + "\n［索引を作り直す］（コマンドでは quarvel index --rebuild）で作り直せます。今のファイルは消さずに脇へ移します");
  // The extra key marks this failure as a damaged index; the log is checked for the error text
  // without the advice that follows it in the message.
  want["damaged"] = true;
  EXPECT_EQ(r, want);
  EXPECT_NE(log_text().find(text), std::string::npos);

  // Rebuilding moves the damaged file aside, keeps it, and builds a new index.
  write("docs/a.txt", "alpha");
  const json rebuilt = api.index_rebuild();
  EXPECT_EQ(rebuilt["ok"], true) << rebuilt;
  ASSERT_TRUE(INDEXER.wait_idle(600));
  EXPECT_EQ(api.search("alpha", nullptr)["total"], 1);
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(home())) {
    // Comparing the content proves that the old file was moved aside whole, not merely that a file
    // with such a name was created.
    if (e.path().filename().string().starts_with("quarvel.db.壊れた索引-") &&
        testutil::read_file(e.path()) == std::string(4096, 'z')) {
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1);
}

// A search made while the user types leaves no line; the page asks for the line once the query
// has settled, and it reads as the search's own would have.
TEST_F(ApiTest, AQuietSearchIsLoggedOnlyWhenThePageSaysTheQuerySettled) {
  write("docs/a.txt", "alpha");
  run_index();
  Bridge bridge;
  api.attach(bridge);
  // The call goes through the Bridge by name, with its arguments in a JSON array, so the
  // registration done by attach is tested too.
  const json r = bridge.call("search", json::array({"alpha", {{"quiet", true}}}));
  ASSERT_EQ(r["total"], 1) << r;
  EXPECT_EQ(log_text().find("[search]"), std::string::npos) << log_text();
  EXPECT_EQ(bridge.call("search_log", json::array({"alpha", r["total"], 12})), json());
  const std::string line = " [search] \"alpha\" → 1 件（12 ms）\r\n";
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
  // A count that is not a number is refused, and the total of two lines below shows that the
  // refused call logged nothing.
  EXPECT_THROW(bridge.call("search_log", json::array({"alpha", "many", 12})), Failure);
  bridge.call("search", json::array({"alpha", {{"quiet", false}}}));
  const std::string log = log_text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("[search]"); at != std::string::npos;
       at = log.find("[search]", at + 1)) {
    ++lines;
  }
  // One line comes from search_log and one from the search with quiet false; the quiet search
  // added none.
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(ApiTest, JslogKeepsTheFirstFiveHundredCharacters) {
  api.jslog(std::string(600, 'x'));
  api.jslog(json({{"a", 1}}));
  const std::string log = log_text();
  // The line end straight after the 500th character proves the cut, and that no length note is
  // added as cut_for_log would do.
  EXPECT_NE(log.find(" [js] " + std::string(500, 'x') + "\r\n"), std::string::npos);
  // A value that is not a string is logged as its compact JSON text.
  EXPECT_NE(log.find(" [js] {\"a\":1}\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::app

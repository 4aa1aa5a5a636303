/*
 * Drives the command line inside the test process: a list of words goes to run_cli, which reaches
 * the operations through a Bridge filled by Api, and the tests compare the exit code and both
 * output streams. A typical test writes files, registers their folder with add-folder, which also
 * indexes them before it returns, and then searches. In these tests code 2 stands for input that
 * was not understood, and code 1 for a request that was understood but could not be met. The
 * indexer is shared by the whole process, so each test has to bring it to rest at its end.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/api.h"
#include "common/unicode.h"
#include "index/indexer.h"
#include "testutil/index_fixture.h"

namespace quarvel::app {
namespace {

class Cli : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    // Attached once per test; the commands of a test share this bridge and its Api.
    api_.attach(bridge_);
  }
  void TearDown() override {
    // Cancel comes before the wait, and both before the base fixture is torn down, so that no run
    // is still working on the fixture's files by then.
    index::INDEXER.cancel();
    index::INDEXER.wait_idle(600);
    IndexFixture::TearDown();
  }
  int run(std::vector<std::string> args) {
    // Both streams are emptied first, so a test sees the output of its latest command only and
    // must copy what it needs for longer.
    out_.str("");
    err_.str("");
    // The colour argument is left at its default, which gives plain text.
    return run_cli(bridge_, args, out_, err_);
  }
  Bridge bridge_;
  Api api_;
  std::ostringstream out_, err_;
};

TEST_F(Cli, AddIndexSearchPreviewFromTheCommandLine) {
  write_ini("");
  write("docs/報告.txt", "今年の売上は前年を上回った");
  write("docs/memo.md", "会議のメモ");
  EXPECT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  EXPECT_NE(out_.str().find("登録しました: " + docs()), std::string::npos);
  EXPECT_NE(out_.str().find("索引を更新しました（追加 2"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("索引を作り始めました"), std::string::npos) << "the run's end is said instead";

  EXPECT_EQ(run({"search", "売上", "--kind", "text"}), 0) << err_.str();
  EXPECT_TRUE(out_.str().starts_with("1 件（")) << out_.str();
  EXPECT_NE(out_.str().find(docs() + "/報告.txt"), std::string::npos);
  EXPECT_NE(out_.str().find("    今年の売上は前年を上回った"), std::string::npos);

  EXPECT_EQ(run({"search", "会議", "--json"}), 0);
  json r = json::parse(out_.str());
  EXPECT_EQ(r["total"], 1);
  // The id is whatever the index assigned, so it is taken from the answer and not written into the
  // test.
  const std::int64_t id = r["items"][0]["id"];

  EXPECT_EQ(run({"preview", std::to_string(id)}), 0);
  EXPECT_NE(out_.str().find("会議のメモ"), std::string::npos);

  EXPECT_EQ(run({"index"}), 0);
  // Nothing changed on disk since add-folder, so a second run must add and update nothing.
  EXPECT_NE(out_.str().find("索引を更新しました（追加 0／更新 0"), std::string::npos) << out_.str();
  EXPECT_EQ(run({"folders"}), 0);
  EXPECT_NE(out_.str().find("2 件・読めた 2"), std::string::npos) << out_.str();
  EXPECT_EQ(run({"problems"}), 0);
  EXPECT_EQ(out_.str(), "読めなかったファイルはありません\n");
}

TEST_F(Cli, CallRunsAnyOperationWithJsonArguments) {
  // An empty query is accepted because browse is set. No run has filled the index yet, hence a
  // total of 0.
  EXPECT_EQ(run({"call", "search", R"(["", {"browse": true}])"}), 0) << err_.str();
  EXPECT_EQ(json::parse(out_.str())["total"], 0);
  // An operation that answers with an error record still prints it as JSON to the normal output;
  // only the exit code tells of the failure.
  EXPECT_EQ(run({"call", "preview", "[12345]"}), 1);
  EXPECT_EQ(json::parse(out_.str())["message"], "索引にありません（更新で消えた可能性）");
}

TEST_F(Cli, MistakesGoToTheErrorStreamWithANonZeroCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // A part of the expected error text, looked up anywhere in the stream.
    std::string err;
  };
  // NOT alone is an operator without a word, so it counts as an empty query. The paths under
  // home() are only spelled out here; the file itself is written below.
  const std::vector<Case> cases = {
      {{"frobnicate"}, 2, "そのコマンドはありません: frobnicate"},
      {{"call", "search", "{not json"}, 2, "JSON として読めません"},
      {{"call", "no_such_op"}, 2, "その操作はありません: no_such_op"},
      {{"preview", "abc"}, 2, "preview の ID には 1 以上の整数を書いてください: abc"},
      {{"search", "--kind"}, 2, "--kind の後に値が要ります"},
      {{"search"}, 2, "検索語がありません。語を入れるか --browse を付けてください\n使い方は quarvel --help で出ます\n"},
      {{"search", "NOT"}, 2, "検索語がありません"},
      {{"add-folder", "/definitely/not/here"}, 1, "フォルダが見つかりません: /definitely/not/here"},
      {{"add-folder", (home() / "a-file.txt").string()}, 1, "フォルダではなくファイルです: " + (home() / "a-file.txt").string()},
      {{"why", "/definitely/not/here.txt"}, 1, "/definitely/not/here.txt\nそこにはファイルもフォルダもありません。パスを確かめてください\n"},
      {{"index", "--fast"}, 2, "index [--force | --rebuild] の形で書いてください"},
  };
  // Has to exist before the loop, or its case would report a missing folder instead of a file.
  write("a-file.txt", "not a folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
  }
  // An ini without folders leaves the run nothing to do, which is code 1 and not 2, since the
  // command itself was well formed.
  write_ini("");
  EXPECT_EQ(run({"index"}), 1);
  EXPECT_EQ(err_.str(), "対象フォルダがありません。［対象フォルダ］から足してください\n");
}

// What the command line does not understand is refused with the accepted values and code 2, so
// that no search silently comes back unfiltered.
TEST_F(Cli, UnknownValuesAndOptionsAreRefusedWithTheAcceptedValues) {
  write_ini("");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Numbers are checked as whole words, so "5x" is refused and not read as 5. For preview, "-3" is
  // judged as a bad id and not as an unknown option.
  const std::vector<Case> cases = {
      {{"search", "x", "--kind", "excell"}, "--kind に使える値は text|word|excel|ppt|pdf|image|other です（excell は使えません）"},
      {{"search", "x", "--period", "2w"}, "--period に使える値は all|1d|7d|30d|90d|365d です（2w は使えません）"},
      {{"search", "x", "--sort", "newest"},
       "--sort に使える値は score|mtime_desc|mtime_asc|name|size_desc|path です（newest は使えません）"},
      {{"search", "x", "--knd", "text"}, "search にそのオプションはありません: --knd"},
      {{"search", "x", "--limit", "0"}, "--limit には 1 以上の整数を書いてください: 0"},
      {{"search", "x", "--limit", "5x"}, "--limit には 1 以上の整数を書いてください: 5x"},
      {{"search", "x", "--limit"}, "--limit の後に値が要ります"},
      {{"--verbose"}, "そのオプションはありません: --verbose"},
      {{"folders", "extra"}, "folders の引数の数が違います"},
      {{"preview", "-3"}, "preview の ID には 1 以上の整数を書いてください: -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(run(c.args), 2);
    // The whole stream is compared, so a second message or the kind name of a failure would show
    // up here.
    EXPECT_EQ(err_.str(), c.err + "\n使い方は quarvel --help で出ます\n") << "the reason stays in sight";
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str().find("Error"), std::string::npos) << err_.str();
  }
}

TEST_F(Cli, HelpListsEveryCommandAndTheValuesAndVersionPrintsTheVersion) {
  EXPECT_EQ(run({"--help"}), 0);
  for (const char* part : {"--serve", "窓を開く", "folders", "add-folder", "remove-folder", "index [--force]", "search",
                           "preview", "problems", "status", "call", "--version", "--limit",
                           "--kind text|word|excel|ppt|pdf", "--period all|1d|7d|30d|90d|365d",
                           "--sort score|mtime_desc|mtime_asc|name|size_desc|path"}) {
    EXPECT_NE(out_.str().find(part), std::string::npos) << part;
  }
  EXPECT_EQ(run({"--version"}), 0);
  // Compared in full: a change of the version or build text has to be made here as well.
  EXPECT_EQ(out_.str(), "Kelmora 1.1.1（1.1.1.014_20261030_234722）\n");
}

TEST_F(Cli, SearchTakesALimitAndWordsAfterADoubleDash) {
  write_ini("");
  for (int i = 0; i < 5; ++i) write("docs/n" + std::to_string(i) + ".txt", "共通の語");
  ASSERT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  EXPECT_EQ(run({"search", "共通", "--limit", "2"}), 0) << err_.str();
  // The headline counts all hits; the limit of 2 shortens only the list beneath it.
  EXPECT_TRUE(out_.str().starts_with("5 件（")) << out_.str();
  EXPECT_NE(out_.str().find("うち先頭 2 件"), std::string::npos) << out_.str();
  const std::string listed = out_.str();
  // Each listed hit prints one "[", so counting them counts the hits shown.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '['), 2);
  // Options may stand before and between the query words, not just after them.
  EXPECT_EQ(run({"search", "--limit", "3", "共通", "--json"}), 0);
  EXPECT_EQ(json::parse(out_.str())["items"].size(), 3u);
  // After "--" a word that looks like an option is a word of the query (here: an exclusion).
  EXPECT_EQ(run({"search", "--", "--kind"}), 0) << err_.str();
  // The excluded word occurs in none of the five files, so all of them remain.
  EXPECT_TRUE(out_.str().starts_with("5 件（")) << out_.str();
}

TEST_F(Cli, HitTermsAreMarkedOnlyWhenColourIsWanted) {
  write_ini("");
  write("docs/Report.txt", "the REPORT of the year");
  ASSERT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  // The next command bypasses run() to pass the colour flag, so the output of add-folder has to be
  // emptied by hand.
  out_.str("");
  ASSERT_EQ(run_cli(bridge_, {"search", "report"}, out_, err_, true), 0);
  // Matching ignores case but the mark wraps the text as the file spells it. The name is marked
  // too, with the extension left outside.
  EXPECT_NE(out_.str().find("/\033[1;31mReport\033[0m.txt"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("the \033[1;31mREPORT\033[0m of the year"), std::string::npos) << out_.str();
  ASSERT_EQ(run({"search", "report"}), 0);
  EXPECT_EQ(out_.str().find('\033'), std::string::npos);
}

TEST_F(Cli, RemoveFolderFindsTheFolderAsTypedAndSaysWhenNothingMatched) {
  write_ini("");
  write("docs/sub/a.txt", "中身");
  ASSERT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  struct Case {
    std::string path;
    std::string err;
  };
  // The first path merely continues the text of the registered one, so it is neither inside nor
  // around it and gets no hint. The other two lie within it and above it, and the message names
  // the registered folder.
  const std::vector<Case> refused = {
      {docs() + "x", "対象フォルダに登録されていません: " + docs() + "x\n"},
      {docs() + "/sub", "対象フォルダに登録されていません: " + docs() + "/sub\n（登録してあるのは、それを含む " + docs() + " です）\n"},
      {home().string(), "対象フォルダに登録されていません: " + home().string() + "\n（登録してあるのは、その中の " + docs() + " です）\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run({"remove-folder", c.path}), 1);
    EXPECT_EQ(err_.str(), c.err);
  }
  // The refused removals must have left the one indexed file alone.
  EXPECT_EQ(one("SELECT count(*) FROM files"), "1");
  // A trailing separator and a "." segment still name the registered folder.
  EXPECT_EQ(run({"remove-folder", docs() + "/./"}), 0) << err_.str();
  // The answer names the folder as registered, not as typed.
  EXPECT_EQ(out_.str(), "対象から外し、索引からも消しました: " + docs() + "\n");
  EXPECT_EQ(one("SELECT count(*) FROM files"), "0");
  EXPECT_EQ(run({"folders"}), 0);
  EXPECT_NE(out_.str().find("対象フォルダはありません"), std::string::npos);
}

// Signs that look like syntax but are none are searched for as characters, and the output says so.
TEST_F(Cli, SignsTakenLiterallyAreNotedAndTheSearchStillRuns) {
  write_ini("");
  write("docs/calc.txt", "f(x) の定義");
  ASSERT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  struct Case {
    std::string q;
    std::string count;
    std::string note;
  };
  // The signs take part in the match: "f(x)" is found because the file holds those very
  // characters, while the unclosed quote makes the second query miss a file that does contain the
  // word after it.
  const std::vector<Case> cases = {
      {"f(x)", "1 件", "「(」「)」は文字としてそのまま探しました（かっこで語をまとめる書き方はありません）"},
      {"\"定義", "0 件", "「\"」は文字としてそのまま探しました（\" が閉じていません）"},
      {"*", "0 件", "「*」は文字としてそのまま探しました（* を付けなくても語の一部で当たります）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(run({"search", c.q}), 0) << err_.str();
    EXPECT_TRUE(out_.str().starts_with(c.count + "（")) << out_.str();
    // The line feeds on both sides require the note to stand on a line of its own.
    EXPECT_NE(out_.str().find("\n" + c.note + "\n"), std::string::npos) << out_.str();
  }
  EXPECT_EQ(run({"search", "定義"}), 0);
  EXPECT_EQ(out_.str().find("そのまま探しました"), std::string::npos) << out_.str();
}

// Names with a line feed, a tab or bytes that are not UTF-8 are written with visible escapes, so a
// line of output stays one line and one file.
TEST_F(Cli, PathsWithControlCharactersOrForeignBytesAreEscapedOnTheTerminal) {
  write_ini("");
  write("docs/two\nlines.txt", "まぎらわしい名前");
  write("docs/tab\there.txt", "まぎらわしい名前");
  // The hex escape ends at "t", which is no hex digit, so the name holds single 0xE9 bytes, which
  // are not valid UTF-8.
  write(std::string("docs/latin1-\xe9t\xe9.txt"), "まぎらわしい名前");
  write("docs/back\\slash.txt", "まぎらわしい名前");
  ASSERT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  ASSERT_EQ(run({"search", "まぎらわしい"}), 0) << err_.str();
  const std::string text = out_.str();
  EXPECT_NE(text.find(docs() + "/two\\nlines.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find(docs() + "/tab\\there.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find(docs() + "/latin1-\\xe9t\\xe9.txt\n"), std::string::npos) << text;
  // Backslashes are doubled, otherwise a name with a real backslash followed by "n" would look the
  // same as one with a line feed.
  EXPECT_NE(text.find(docs() + "/back\\\\slash.txt\n"), std::string::npos) << text;
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_EQ(text.find('\t'), std::string::npos);
}

TEST_F(Cli, ProblemsSaysHowManyRowsWereLeftOut) {
  write_ini("");
  write("docs/bad.docx", "not a zip");
  ASSERT_EQ(run({"add-folder", docs()}), 0) << err_.str();
  {
    // More unreadable rows than one answer lists, written straight into the index.
    Database d = db();
    // One transaction around all the inserts; without it SQLite would commit each row by itself,
    // which is far slower.
    d.exec("BEGIN");
    Statement ins = d.prepare(
        "INSERT INTO files(path, root, name, ext, kind, size, mtime, status, note, indexed) "
        "VALUES (?, ?, ?, '.docx', 'word', 1, 0, 'error', 'x', 0)");
    // With bad.docx this makes 30006 rows, 6 more than the 30000 that one answer lists.
    for (int i = 0; i < 30005; ++i) {
      const std::string path = docs() + "/gen/f" + std::to_string(i) + ".docx";
      ins.bind(1, path);
      ins.bind(2, docs());
      ins.bind(3, "f" + std::to_string(i) + ".docx");
      ins.step();
      // A stepped statement has to be reset before SQLite accepts new values for it.
      ins.reset();
    }
    d.exec("COMMIT");
  }
  ASSERT_EQ(run({"problems"}), 0) << err_.str();
  const std::string listed = out_.str();
  // 30000 rows and the closing line about the 6 left out.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 30001);
  EXPECT_TRUE(listed.starts_with("読めない\t" + docs() + "/bad.docx\t")) << listed.substr(0, 200);
  EXPECT_TRUE(!listed.starts_with("error\t") && listed.find("\nerror\t") == std::string::npos)
      << "status words are for people";
  EXPECT_NE(listed.find("ほかに 6 件あります（全 30006 件のうち先頭 30000 件を出しました）\n"), std::string::npos);
  ASSERT_EQ(run({"problems", "--json"}), 0);
  const json r = json::parse(out_.str());
  EXPECT_EQ(r["rows"].size(), 30000u);
  // The total counts the rows that were cut off as well, so a reader of the JSON can tell that the
  // list is incomplete.
  EXPECT_EQ(r["total"], 30006);
}

TEST_F(Cli, OversizedInputIsRefusedWithTheLimits) {
  write_ini("");
  // Refused while the arguments are parsed, before any operation runs, hence code 2; the overlong
  // query below is turned down with code 1.
  EXPECT_EQ(run({"call", "jslog", std::string(100000, '[') + std::string(100000, ']')}), 2);
  EXPECT_EQ(err_.str(), "引数の入れ子が深すぎます（100 段まで）\n");
  // One single word, so it is the limit on characters that it exceeds and not the one on words.
  EXPECT_EQ(run({"search", std::string(2000, 'q')}), 1);
  EXPECT_NE(err_.str().find("検索語が長すぎます（2000 文字）。1000 文字・100 語までにしてください"), std::string::npos)
      << err_.str();
}

}  // namespace
}  // namespace quarvel::app

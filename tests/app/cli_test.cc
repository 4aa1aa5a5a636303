#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/api.h"
#include "index/indexer.h"
#include "testutil/index_fixture.h"

namespace quarvel::app {
namespace {

class Cli : public testutil::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    api_.attach(bridge_);
  }
  void TearDown() override {
    index::INDEXER.cancel();
    index::INDEXER.wait_idle(600);
    IndexFixture::TearDown();
  }
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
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

  EXPECT_EQ(run({"search", "売上", "--kind", "text"}), 0) << err_.str();
  EXPECT_TRUE(out_.str().starts_with("1 件（")) << out_.str();
  EXPECT_NE(out_.str().find(docs() + "/報告.txt"), std::string::npos);
  EXPECT_NE(out_.str().find("    今年の売上は前年を上回った"), std::string::npos);

  EXPECT_EQ(run({"search", "会議", "--json"}), 0);
  json r = json::parse(out_.str());
  EXPECT_EQ(r["total"], 1);
  const std::int64_t id = r["items"][0]["id"];

  EXPECT_EQ(run({"preview", std::to_string(id)}), 0);
  EXPECT_NE(out_.str().find("会議のメモ"), std::string::npos);

  EXPECT_EQ(run({"index"}), 0);
  EXPECT_NE(out_.str().find("索引を更新しました（追加 0／更新 0"), std::string::npos) << out_.str();
  EXPECT_EQ(run({"folders"}), 0);
  EXPECT_NE(out_.str().find("2 件・読めた 2"), std::string::npos) << out_.str();
  EXPECT_EQ(run({"problems"}), 0);
  EXPECT_EQ(out_.str(), "読めなかったファイルはありません\n");
}

TEST_F(Cli, CallRunsAnyOperationWithJsonArguments) {
  EXPECT_EQ(run({"call", "search", R"(["", {"browse": true}])"}), 0) << err_.str();
  EXPECT_EQ(json::parse(out_.str())["total"], 0);
  EXPECT_EQ(run({"call", "preview", "[12345]"}), 1);
  EXPECT_EQ(json::parse(out_.str())["message"], "索引にありません（更新で消えた可能性）");
}

TEST_F(Cli, MistakesGoToTheErrorStreamWithANonZeroCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, 2, "そのコマンドはありません: frobnicate"},
      {{"call", "search", "{not json"}, 2, "JSON として読めません"},
      {{"call", "no_such_op"}, 2, "BridgeError: その操作はありません: no_such_op"},
      {{"preview", "abc"}, 2, "ArgumentError: 引数が正しくありません: fid（整数）"},
      {{"search", "--kind"}, 2, "--kind の後に値が要ります"},
      {{"search", "NOT"}, 1, "検索語がありません"},
      {{"add-folder", "/definitely/not/here"}, 1, "フォルダが見つかりません: /definitely/not/here"},
      {{"index", "--fast"}, 2, "index [--force] の形で書いてください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
  }
  write_ini("");
  EXPECT_EQ(run({"index"}), 1);
  EXPECT_EQ(err_.str(), "対象フォルダがありません。［対象フォルダ］から足してください\n");
}

TEST_F(Cli, OversizedInputIsRefusedWithTheLimits) {
  write_ini("");
  EXPECT_EQ(run({"call", "jslog", std::string(100000, '[') + std::string(100000, ']')}), 2);
  EXPECT_EQ(err_.str(), "ArgumentError: 引数の入れ子が深すぎます（100 段まで）\n");
  EXPECT_EQ(run({"search", std::string(2000, 'q')}), 1);
  EXPECT_NE(err_.str().find("検索語が長すぎます（2000 文字）。1000 文字・100 語までにしてください"), std::string::npos)
      << err_.str();
}

}  // namespace
}  // namespace quarvel::app

// An index in an older form keeps answering, is rebuilt by the next run from its stored texts, and
// then answers every query exactly as before. Two fixtures hold the same 40 files: one written
// before the pair tokenizer (its pairs stored as text), one by the release whose tokenizer made
// pairs only.
#include <gtest/gtest.h>

#include <fstream>

#include "index/database.h"
#include "index/fts.h"
#include "search/search.h"
#include "testutil/index_fixture.h"

namespace quarvel::index {
namespace {

const std::filesystem::path FIXTURE = std::filesystem::path(KELMORA_SOURCE_DIR) / "tests/data/index";

struct OldForm {
  const char* file;
  PairForm form;
};

class PairUpgrade : public testutil::IndexFixture, public ::testing::WithParamInterface<OldForm> {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    std::filesystem::copy_file(FIXTURE / GetParam().file, home() / "quarvel.db");
    // The folder the fixtures were made from is not there: its files stay as indexed.
    ini("index_mode = bigram", {"/nonexistent/kelmora-fixture/tree"});
    // The answers the first fixture's release gave; the second gave the same.
    std::ifstream in(FIXTURE / "bigram-before-pair-tokenizer.json");
    answers_ = nlohmann::json::parse(in);
  }

  // Every recorded query answered with the same total and the same files in the same order.
  void expect_recorded_answers() {
    ASSERT_GT(answers_.size(), 50u);
    for (const auto& a : answers_) {
      SCOPED_TRACE(a["q"].get<std::string>() + " / " + a["sort"].get<std::string>());
      search::SearchOptions o;
      o.sort = a["sort"];
      const nlohmann::json r = search::search(a["q"].get<std::string>(), o);
      ASSERT_TRUE(r["ok"]) << r.dump();
      std::vector<std::int64_t> ids;
      for (const auto& item : r["items"]) ids.push_back(item["id"]);
      EXPECT_EQ(r["total"], a["total"]);
      EXPECT_EQ(ids, a["ids"].get<std::vector<std::int64_t>>());
    }
  }

  nlohmann::json answers_;
};

TEST_P(PairUpgrade, TheOldFormAnswersUntilTheNextRunRebuildsItThenTheSameAnswersCome) {
  {
    Con con = connect(settings::read_ini());
    EXPECT_EQ(con.pair_form, GetParam().form);
    EXPECT_TRUE(pairs_outdated(con));
  }
  expect_recorded_answers();

  const IndexStatus s = run_index();
  EXPECT_TRUE(s.message.starts_with("索引を更新しました")) << s.message;
  EXPECT_NE(log_text().find("[index] 2文字ずつの索引を新しい形にしました"), std::string::npos);
  {
    Con con = connect(settings::read_ini());
    EXPECT_EQ(con.pair_form, PairForm::triples);
    EXPECT_FALSE(pairs_outdated(con));
  }
  EXPECT_EQ(one("SELECT v FROM meta WHERE k = 'pair_tokenizer'"), PAIR_TOKENIZER_VERSION);
  EXPECT_NE(one("SELECT sql FROM sqlite_master WHERE name = 'docs_bi'")
                .find("content='docs_store', content_rowid='rowid', tokenize='quarvel_pairs triples lines'"),
            std::string::npos);
  EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name LIKE 'docs_bi_next%'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM files"), "40");
  EXPECT_EQ(one("SELECT count(*) FROM docs_bi_docsize"), "40");
  db().exec("INSERT INTO docs_bi(docs_bi) VALUES ('integrity-check')");
  expect_recorded_answers();
}

TEST_P(PairUpgrade, AStoppedRebuildLeavesTheOldFormAsItWas) {
  Con con = connect(settings::read_ini());
  const std::string before = one("SELECT sql FROM sqlite_master WHERE name = 'docs_bi'");
  std::int64_t seen_total = 0;
  EXPECT_FALSE(rebuild_pairs(con, [&](std::int64_t, std::int64_t total) {
    seen_total = total;
    return false;
  }));
  EXPECT_EQ(seen_total, 40);
  EXPECT_EQ(con.pair_form, GetParam().form);
  EXPECT_EQ(one("SELECT sql FROM sqlite_master WHERE name = 'docs_bi'"), before);
  EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name LIKE 'docs_bi_next%'"), "0");
  expect_recorded_answers();
}

INSTANTIATE_TEST_SUITE_P(OldForms, PairUpgrade,
                         ::testing::Values(OldForm{"bigram-before-pair-tokenizer.db", PairForm::stored},
                                           OldForm{"bigram-pair-tokens.db", PairForm::pairs}),
                         [](const auto& info) { return info.param.form == PairForm::stored ? "StoredText" : "PairsOnly"; });

}  // namespace
}  // namespace quarvel::index

/*
 * Checks the FAQ store against real database files in a temporary folder: configuration, saving,
 * listing, deleting, ordering, the text copy, locking and file lookup. Operations answer with JSON
 * that carries "ok", and a refusal the user can cause, such as a blank question, comes back as ok
 * false; a malformed id in save or delete_items and a lock held too long throw instead. Order
 * rests on the sort column with the id as tie-break, so the ordering tests first set sort values
 * with raw SQL and then read them back through positions(). A second connection plays the part of
 * another program.
 */
#include "faq/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/failure.h"
#include "faq_home.h"
#include "platform/paths.h"

namespace quarvel::faq {
namespace {

using Store = FaqHome;
using Positions = std::vector<std::pair<std::int64_t, std::int64_t>>;

// No step here creates the tables: the fixture's setup and a first listing are enough.
TEST_F(Store, NewStoreListsNothingAndCreatesItsTables) {
  const json r = list_items("", "");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["items"], json::array());
  EXPECT_EQ(r["categories"], json::array());
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["hit"], 0);
  EXPECT_EQ(r["app"], "Kelmora");
  EXPECT_EQ(r["image_base"], home().string());
  EXPECT_TRUE(std::filesystem::exists(home() / "faq.db"));
  Database db = connect();
  EXPECT_TRUE(db.has_object("faq"));
  EXPECT_TRUE(db.has_object("faq_meta"));
  EXPECT_TRUE(db.has_object("ix_faq_sort"));
}

TEST_F(Store, ConfiguredPathsAreExpandedAndTheTableNameMustBePlain) {
  // The %NAME% form is expanded on every system, not just on Windows. The variable belongs to the
  // whole process, so it is cleared at the end.
  platform::set_env_value("KELMORA_FAQ_TEST_DIR", (home() / "shared").string());
  SetupArgs args;
  args.db_path = "%KELMORA_FAQ_TEST_DIR%/q.db";
  args.table = "help_items";
  const json r = setup(args);
  EXPECT_EQ(r["db"], (home() / "shared/q.db").string());
  EXPECT_EQ(r["image_dir"], (home() / "shared").string());
  // This setup call named no program, so the name from the fixture stays: fields left unset keep
  // their earlier values.
  EXPECT_EQ(r["app"], "Kelmora");
  add("表の名前を変えた質問");
  Database db = connect();
  EXPECT_TRUE(db.has_object("help_items_meta"));
  EXPECT_TRUE(db.has_object("ix_help_items_sort"));
  SetupArgs bad;
  // A table name becomes part of the SQL text and cannot be bound like a value, so anything but a
  // plain name has to be refused. The refused call also leaves the earlier table name in force.
  bad.table = "faq; DROP TABLE faq";
  EXPECT_THROW(setup(bad), Failure);
  EXPECT_EQ(table_name(), "help_items");
  platform::set_env_value("KELMORA_FAQ_TEST_DIR", std::nullopt);
}

TEST_F(Store, SaveRefusesAMissingOrBlankQuestionAndStoresNothing) {
  add("既にある質問");
  // json() is null, so the cases run from no item at all through a missing and a null question to
  // one made of blanks, where the ideographic space counts as a blank.
  const json cases[] = {json(), json::object(), json{{"question", nullptr}},
                        json{{"question", "　 \t"}},
                        json{{"question", ""}, {"answer", "答えだけ"}}};
  for (const json& item : cases) {
    SCOPED_TRACE(item.dump());
    const json r = save(item);
    EXPECT_EQ(r, (json{{"ok", false}, {"message", "質問を書いてください"}}));
  }
  EXPECT_EQ(list_items("", "")["total"], 1);
}

TEST_F(Store, SaveTrimsInsertsAtTheEndAndUpdatesInPlace) {
  // Trimming removes ideographic spaces and line breaks as well as ASCII blanks, from all three
  // fields.
  const json first =
      save({{"question", "　最初の質問 "}, {"answer", " 答え\n"}, {"category", " 使い方 "}});
  EXPECT_EQ(first["message"], "登録しました");
  const std::int64_t second = add("二つ目");
  const json listing = list_items("", "");
  const json& item = listing["items"][0];
  EXPECT_EQ(item["question"], "最初の質問");
  EXPECT_EQ(item["answer"], "答え");
  EXPECT_EQ(item["category"], "使い方");
  EXPECT_EQ(item["sort"], 1);
  EXPECT_EQ(listing["items"][1]["sort"], 2);
  EXPECT_TRUE(std::regex_match(item["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // Time stamps are whole seconds, so an update within the same second could look unchanged.
  // Moving both far into the past makes it visible that only updated_at moves.
  exec("UPDATE faq SET created_at = '2000-01-01T00:00:00', updated_at = '2000-01-01T00:00:00'");

  // The id arrives as text and is accepted as a number; the reply gives it back as a number.
  const json updated = save(
      {{"id", std::to_string(second)}, {"question", "二つ目（直した）"}, {"answer", "新しい答え"}});
  EXPECT_EQ(updated, (json{{"ok", true}, {"id", second}, {"message", "書き換えました"}}));
  const json after = list_items("", "")["items"][1];
  EXPECT_EQ(after["question"], "二つ目（直した）");
  EXPECT_EQ(after["category"], "");
  EXPECT_EQ(after["sort"], 2);
  EXPECT_EQ(after["created_at"], "2000-01-01T00:00:00");
  EXPECT_NE(after["updated_at"], "2000-01-01T00:00:00");

  // An entry deleted meanwhile: nothing changes, and the answer still says it was rewritten.
  EXPECT_EQ(save({{"id", 999}, {"question", "消えた"}}),
            (json{{"ok", true}, {"id", 999}, {"message", "書き換えました"}}));
  EXPECT_EQ(list_items("", "")["total"], 2);
  // Text that is no number is a caller's error and throws, unlike an id that merely matches no
  // row.
  EXPECT_THROW(save({{"id", "abc"}, {"question", "番号でない"}}), Failure);

  const std::vector<std::string> lines = logged();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[faq] 登録しました: 最初の質問");
}

TEST_F(Store, SaveLogsTheFirstFortyCharactersOfTheQuestion) {
  const std::string long_question = std::string(45, 'x');
  add(long_question);
  // The cut leaves no mark: 45 letters go in and exactly 40 are logged.
  EXPECT_EQ(logged().back(), "[faq] 登録しました: " + std::string(40, 'x'));
}

TEST_F(Store, NewEntryGoesAfterTheLargestPosition) {
  for (const char* q : {"a", "b", "c"}) add(q);
  // With positions 1, 5 and 9 the next entry gets 9 + 1 = 10. Counting rows would give 4, which
  // lies in the middle of the list.
  exec(
      "UPDATE faq SET sort = 1 WHERE id = 1; UPDATE faq SET sort = 5 WHERE id = 2; UPDATE faq SET "
      "sort = 9 WHERE id = 3");
  add("d");
  EXPECT_EQ(positions().back(), (std::pair<std::int64_t, std::int64_t>{4, 10}));
}

// The search text is matched against question, answer and category, while the category filter must
// equal the whole value; given both, an entry has to satisfy both. Blanks around either are
// trimmed. Wildcards in the search text are not escaped, so "%" alone finds everything.
TEST_F(Store, ListingMatchesWithLikeIncludingItsWildcards) {
  add("abc を探す", "答え", "検索");
  add("ABC 大文字", "", "");
  add("別の質問", "回答に 100% と書く", "設定");
  add("分類で当たる", "", "検索のこつ");
  const struct {
    std::string q, category;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "", {"abc を探す", "ABC 大文字", "別の質問", "分類で当たる"}},
      {"a_c", "", {"abc を探す", "ABC 大文字"}},  // "_" matches any one character
      {"%", "", {"abc を探す", "ABC 大文字", "別の質問", "分類で当たる"}},
      {"abc", "", {"abc を探す", "ABC 大文字"}},  // ASCII letters regardless of case
      {"100%", "", {"別の質問"}},
      {"検索", "", {"abc を探す", "分類で当たる"}},  // the category column too
      {"", "検索", {"abc を探す"}},                  // category equals exactly
      {" 検索 ", "  検索", {"abc を探す"}},
      {"質問", "設定", {"別の質問"}},
      {"見つからない", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q + " / " + c.category);
    EXPECT_EQ(questions(c.q, c.category), c.expected);
  }
  // "hit" counts the entries that match and "total" all entries in the table. The categories also
  // come from the whole table, each once and without the empty one, so filtering does not shrink
  // the choice.
  const json r = list_items("abc", "");
  EXPECT_EQ(r["hit"], 2);
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["categories"], (json{"検索", "検索のこつ", "設定"}));
}

TEST_F(Store, DeleteCountsTheIdsGiven) {
  for (const char* q : {"一", "二", "三"}) add(q);
  // The count is the length of the list, not the number of rows removed: 3, "3" and 99 give 3,
  // although only the entry with id 3 goes.
  const json r = delete_items(json{3, "3", 99});
  EXPECT_EQ(r, (json{{"ok", true}, {"count", 3}, {"message", "3件を消しました"}}));
  EXPECT_EQ(questions(), (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(logged().back(), "[faq] 削除: 3件");
  EXPECT_EQ(delete_items(json::array()), (json{{"ok", false}, {"message", "選ばれていません"}}));
  EXPECT_EQ(delete_items(json()), (json{{"ok", false}, {"message", "選ばれていません"}}));
  EXPECT_THROW(delete_items(json{1, "x"}), Failure);
  EXPECT_EQ(questions().size(), 2u);  // a refused list deletes nothing
}

TEST_F(Store, MoveSwapsWithTheNeighbourInTheFullOrderAndRenumbers) {
  for (const char* q : {"一", "二", "三", "四"}) add(q, "", "");
  exec("UPDATE faq SET sort = 7");  // every entry shares one position: the order falls back to id
  // With equal positions the order is 1, 2, 3, 4. Entry 3 trades places with 2, and the whole list
  // is then numbered from 1, so the shared 7 disappears from every row.
  EXPECT_EQ(move(3, -1), json({{"ok", true}}));
  EXPECT_EQ(positions(), (Positions{{1, 1}, {3, 2}, {2, 3}, {4, 4}}));
  EXPECT_EQ(move(1, 0), json({{"ok", true}}));  // zero moves down
  EXPECT_EQ(positions(), (Positions{{3, 1}, {1, 2}, {2, 3}, {4, 4}}));
  // Only the sign of the step counts: 5 moves entry 2 down one place, past 4. The id may be text
  // here too.
  EXPECT_EQ(move("2", 5), json({{"ok", true}}));
  EXPECT_EQ(positions(), (Positions{{3, 1}, {1, 2}, {4, 3}, {2, 4}}));
}

TEST_F(Store, MoveRefusesImpossibleMovesWithoutWriting) {
  for (const char* q : {"一", "二", "三"}) add(q);
  // Positions 10, 20 and 30 differ from the 1, 2, 3 a renumbering would write, so even a rewrite
  // in the same order would show up.
  exec("UPDATE faq SET sort = 10 * id");
  const Positions before = positions();
  const struct {
    json fid, delta;
  } cases[] = {{1, -1}, {3, 1}, {42, 1}, {"x", 1}, {1, "up"}, {nullptr, 1}};
  // Moves past either end, an unknown id and values that are no numbers all get the same plain
  // refusal; move does not throw where save and delete_items would.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fid.dump() + " " + c.delta.dump());
    EXPECT_EQ(move(c.fid, c.delta), json({{"ok", false}}));
  }
  EXPECT_EQ(positions(), before);
}

TEST_F(Store, MoveInAFilteredViewMayPassAnEntryThatIsNotShown) {
  add("表示される一", "", "表");
  add("隠れている", "", "裏");
  add("表示される二", "", "表");
  EXPECT_EQ(questions("", "表"), (std::vector<std::string>{"表示される一", "表示される二"}));
  // The neighbour comes from the full list, so entry 3 trades places with the hidden entry 2. The
  // filtered view looks the same before and after, and a further move up would be needed to change
  // it.
  EXPECT_EQ(move(3, -1), json({{"ok", true}}));
  EXPECT_EQ(questions(), (std::vector<std::string>{"表示される一", "表示される二", "隠れている"}));
  EXPECT_EQ(questions("", "表"), (std::vector<std::string>{"表示される一", "表示される二"}));
}

// Numbers count the entries shown, not ids or positions. The category is added only when there is
// one, and an empty answer is replaced by a note.
TEST_F(Store, TextCopyListsTheVisibleEntries) {
  EXPECT_EQ(to_text("", ""), (json{{"ok", true}, {"text", "FAQ（0件）\n"}}));
  add("索引はどこ？", "quarvel.db です。", "設定");
  add("まだ答えがない");
  EXPECT_EQ(to_text("", "")["text"],
            "FAQ（2件）\n\n1. 索引はどこ？  ［設定］\nquarvel.db です。\n\n2. "
            "まだ答えがない\n（回答はまだありません）\n");
  EXPECT_EQ(to_text("", "設定")["text"],
            "FAQ（1件）\n\n1. 索引はどこ？  ［設定］\nquarvel.db です。\n");
  EXPECT_EQ(to_text("該当なし", "")["text"], "FAQ（0件）\n");
}

TEST_F(Store, WriterWaitsForAnotherConnectionsLockAndGivesUpAfterFiveSeconds) {
  add("最初");
  {
    // Another writer holds the lock for a moment: the save waits for it.
    Database other = connect();
    other.exec("BEGIN IMMEDIATE");
    // The lock is released from a second thread because save blocks this one while it waits. The
    // join has to come before the block ends, since the thread uses the connection by reference.
    std::thread release([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      other.exec("COMMIT");
    });
    EXPECT_EQ(save({{"question", "待ってから"}})["ok"], true);
    release.join();
  }
  {
    // A lock held for longer than the wait: the save fails and stores nothing.
    Database other = connect();
    other.exec("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(save({{"question", "入らない"}}), DatabaseError);
    // The limit lies half a second below the five-second wait to leave room for timing
    // differences. The steady clock is not affected by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(questions(), (std::vector<std::string>{"最初", "待ってから"}));
}

// This setup call replaces only the log function, so both operations still work on the fixture's
// store. An exception from the log must neither reach the caller nor turn a finished write into a
// failure.
TEST_F(Store, FailingLogFunctionNeverDisturbsAnOperation) {
  SetupArgs args;
  args.log = [](const std::string&) { throw std::runtime_error("log is broken"); };
  setup(args);
  EXPECT_EQ(save({{"question", "ログが壊れていても"}})["ok"], true);
  EXPECT_EQ(delete_items(json::array({1}))["ok"], true);
}

// An empty path means not found. The copy shipped in "_internal" is used until a file of the same
// name lies directly in the program folder, which then takes precedence, so a shipped file can be
// replaced without touching it.
TEST_F(Store, FilesAreFoundBesideTheProgramBeforeTheDataFolder) {
  EXPECT_EQ(find_file("faq_ui.html"), std::filesystem::path());
  write("_internal/faq_ui.html", "shipped");
  EXPECT_EQ(find_file("faq_ui.html"), home() / "_internal/faq_ui.html");
  write("faq_ui.html", "beside");
  EXPECT_EQ(ui_file(), home() / "faq_ui.html");
  std::filesystem::create_directories(home() / platform::os_path("初期FAQ.md"));  // a folder is not a file
  EXPECT_EQ(find_file("初期FAQ.md"), std::filesystem::path());
}

}  // namespace
}  // namespace quarvel::faq

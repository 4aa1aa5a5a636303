/*
 * Checks that a write transaction still open when its Database is destroyed leaves nothing behind,
 * and that an SQL error arrives as a DatabaseError carrying SQLite's code and message.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include "testutil/temp_home.h"

namespace quarvel {
namespace {

using SqliteTest = testutil::TempHome;

TEST_F(SqliteTest, UncommittedChangesAreDroppedOnClose) {
  const auto path = home() / "t.db";
  {
    Database db(path);
    db.exec("CREATE TABLE t (v TEXT)");
    db.begin_write();
    db.prepare("INSERT INTO t VALUES (?)").bind(1, std::string_view("kept")).run();
    db.commit();
    db.begin_write();
    db.prepare("INSERT INTO t VALUES (?)").bind(1, std::string_view("dropped")).run();
    EXPECT_TRUE(db.in_transaction());
  }
  Database db(path);
  Statement st = db.prepare("SELECT group_concat(v) FROM t");
  // An aggregate without GROUP BY gives one row even for an empty table, so step() alone proves
  // little; the value "kept", without ",dropped", does.
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "kept");
}

TEST_F(SqliteTest, FailuresCarryTheDatabaseText) {
  Database db(home() / "t.db");
  try {
    db.exec("SELECT * FROM missing_table");
    FAIL() << "no failure";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), "DatabaseError");
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarvel

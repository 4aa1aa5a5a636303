// A program folder with a registered folder "docs" and helpers to run the indexer over it and look
// at the index it wrote. For the index and search tests.
#pragma once

#include <map>
#include <string>

#include "common/sqlite.h"
#include "index/fts.h"
#include "index/indexer.h"
#include "testutil/temp_home.h"

namespace quarvel::testutil {

class IndexFixture : public TempHome {
 protected:
  void SetUp() override;

  // The registered folder.
  std::string docs() const { return (home() / "docs").string(); }
  // Writes quarvel.ini: `settings` lines in [index], and the folders (docs() when none given).
  void ini(const std::string& settings, const std::vector<std::string>& folders = {});
  // Runs one update to its end on a fresh Indexer and returns its final record.
  index::IndexStatus run_index(bool force = false);

  // A connection of the test's own to quarvel.db. It waits, as the program's do, while another
  // process holds the file briefly (a checkpoint, or recovery after a killed writer).
  Database db() const {
    Database d(home() / "quarvel.db");
    index::register_fts(d.handle());
    sqlite3_busy_timeout(d.handle(), 30000);
    return d;
  }
  // One value of a query, as text ("<no row>" when there is none).
  std::string one(const std::string& sql) const;
  // status and note of every file row, by its path relative to docs().
  std::map<std::string, std::pair<std::string, std::string>> rows() const;
  // `indexed` time of a row.
  double indexed_at(const std::string& relative) const;
};

}  // namespace quarvel::testutil

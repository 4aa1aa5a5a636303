// Fuzz target: any query line and options go through parse_query and build_where in both index
// modes and the resulting statement runs on a small real index; the database must never refuse it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/sqlite.h"
#include "index/database.h"
#include "index/scan.h"
#include "platform/files.h"
#include "search/query.h"

namespace {

using namespace quarvel;

struct SmallIndex {
  index::Con con;
};

// One small index per mode, built once per process in a temporary folder.
index::Con& small_index(std::string_view mode) {
  static std::string home = [] {
    const std::filesystem::path folder = platform::new_private_temp_folder("kelmora-fuzz");
    if (folder.empty()) abort();
    return folder.string();
  }();
  static auto make = [](std::string_view m) {
    settings::Settings cfg;
    cfg.index_mode = std::string(m);
    cfg.index_dir = home + "/" + std::string(m);
    index::Con con = index::connect(cfg);
    const char* bodies[] = {"今年の売上は前年を上回った", "annual REPORT 2024_final", "100% sure \\ back",
                            "", "ｶﾀｶﾅ and \"quotes\" NEAR(a b) * ^"};
    for (int i = 0; i < 5; ++i) {
      index::save(con, std::nullopt, home + "/d/f" + std::to_string(i) + ".txt", home + "/d", "text", i, i,
                  "ok", "", bodies[i]);
    }
    con.commit();
    return con;
  };
  static index::Con trigram = make("trigram");
  static index::Con bigram = make("bigram");
  return mode == "trigram" ? trigram : bigram;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the query; later lines are option values.
  std::string lines[5];
  std::size_t start = 0;
  for (int i = 0; i < 5 && start <= input.size(); ++i) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    lines[i] = input.substr(start, end - start);
    start = end + 1;
  }
  search::SearchOptions opts;
  opts.kinds = {lines[1], "text"};
  opts.period = lines[2];
  opts.root = lines[3];
  opts.path_filter = lines[4];
  const search::ParsedQuery q = search::parse_query(lines[0]);
  for (std::string_view mode : {"trigram", "bigram"}) {
    index::Con& con = small_index(mode);
    const search::Clause clause = search::build_where(q.groups, q.neg, opts, mode);
    try {
      Statement st = con.db.prepare("SELECT count(*) FROM files f" + clause.sql + " ORDER BY " +
                                    std::string(search::sort_sql(lines[1])));
      int i = 1;
      for (const search::Value& v : clause.values) {
        if (const auto* s = std::get_if<std::string>(&v)) {
          st.bind(i++, *s);
        } else {
          st.bind(i++, std::get<double>(v));
        }
      }
      while (st.step()) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "query refused: %s\n", e.what());
      abort();
    }
  }
  return 0;
}

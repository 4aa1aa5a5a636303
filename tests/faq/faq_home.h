// A temporary program folder with the FAQ component set up in it and its log lines collected.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "faq/store.h"
#include "testutil/temp_home.h"

namespace quarvel::faq {

// The temporary folder must exist before setup runs, because home() supplies the program and
// bundle paths. TearDown goes the other way: it resets the configuration while the folder and this
// fixture still exist.
class FaqHome : public testutil::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The configuration outlives a single test, and setup keeps earlier values for fields left
    // unset, so without this reset a table name or path from the previous test would carry over.
    reset_config();
    SetupArgs args;
    args.app = "Kelmora";
    args.version = "1.1.1";
    args.here = home();
    args.bundle = home() / "_internal";
    args.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logged_.push_back(line);
    };
    setup(args);
  }
  void TearDown() override {
    reset_config();
    TempHome::TearDown();
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  // A refused save is reported as a test failure together with the whole reply.
  std::int64_t add(const std::string& q, const std::string& a = "", const std::string& cat = "") {
    const json r = save({{"question", q}, {"answer", a}, {"category", cat}});
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r["id"].get<std::int64_t>();
  }

  // Questions in display order.
  std::vector<std::string> questions(const std::string& q = "", const std::string& cat = "") {
    std::vector<std::string> out;
    // The listing needs a name of its own: looping over ["items"] of a temporary would leave the
    // loop with a dangling reference.
    const json listing = list_items(q, cat);
    for (const json& item : listing["items"]) out.push_back(item["question"]);
    return out;
  }

  // (id, sort) of every row in display order.
  std::vector<std::pair<std::int64_t, std::int64_t>> positions() {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const json listing = list_items("", "");
    for (const json& item : listing["items"]) out.emplace_back(item["id"], item["sort"]);
    return out;
  }

  // Sets positions and time stamps directly, going round save.
  void exec(const std::string& sql) { connect().exec(sql); }

 private:
  std::mutex mu_;
  std::vector<std::string> logged_;
};

}  // namespace quarvel::faq

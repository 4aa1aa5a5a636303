/*
 * Exercises the table that maps operation names to functions, the parser for JSON arguments, and
 * the set of operations that Api and HelpApi put into a Bridge. An attach call registers its
 * operations one after another, and a name already taken keeps its first function, so the order of
 * registration decides both the listing and who answers. The last test pushes malformed values
 * through the attached operations on top of an index fixture, and accepts either a returned record
 * or a Failure of a known kind.
 */
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/api.h"
#include "common/failure.h"
#include "index/indexer.h"
#include "settings/settings.h"
#include "testutil/index_fixture.h"

namespace quarvel::app {
namespace {

TEST(Bridge, KeepsTheDeclaredOrderAndNeverOffersInternalNames) {
  Bridge b;
  EXPECT_TRUE(b.add("first", [](const json&) { return json(1); }));
  EXPECT_FALSE(b.add("_internal", [](const json&) { return json(2); }));
  EXPECT_FALSE(b.add("first", [](const json&) { return json(3); }));
  EXPECT_TRUE(b.add("second", [](const json& a) { return a; }));
  EXPECT_EQ(b.names(), (std::vector<std::string>{"first", "second"}));
  // Null stands for no arguments: the echo function below shows that it receives an empty array in
  // its place.
  EXPECT_EQ(b.call("first", nullptr), 1);
  EXPECT_EQ(b.call("second", nullptr), json::array());
  try {
    b.call("_internal", json::array());
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "BridgeError");
  }
  // Arguments must be an array or null; an object is refused although the echo function itself
  // would accept it.
  EXPECT_THROW(b.call("second", json::object()), Failure);
}

TEST(ParseArgs, RefusesNestingPastTheLimitBeforeBuildingIt) {
  const auto nested = [](int depth, char open, char close) {
    // Depth 2 with brackets gives "[[]]".
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit itself is still accepted; only one level more is refused below.
  EXPECT_EQ(parse_args(nested(ARGS_DEPTH_LIMIT, '[', ']')).dump(), nested(ARGS_DEPTH_LIMIT, '[', ']'));
  EXPECT_EQ(parse_args(R"(["売上", {"kinds": ["text"]}])"), json::parse(R"(["売上", {"kinds": ["text"]}])"));
  // Broken JSON does not throw. It comes back as a discarded value, which the caller has to test
  // for.
  EXPECT_TRUE(parse_args("not json").is_discarded());
  std::string objects = "[";
  // Each object is one level, so with the outer array this text is 201 deep: braces count towards
  // the limit just as brackets do.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  objects += "1" + std::string(200, '}') + "]";
  // The third text never closes its brackets, yet it must fail for its depth and not come back as
  // discarded.
  for (const std::string& text : {nested(ARGS_DEPTH_LIMIT + 1, '[', ']'), nested(100000, '[', ']'),
                                  std::string(100000, '['), objects}) {
    SCOPED_TRACE(text.substr(0, 10));
    try {
      parse_args(text);
      FAIL() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.with_kind(), "ArgumentError: 引数の入れ子が深すぎます（100 段まで）");
    }
  }
}

TEST(Bridge, ApiOperationsComeInTheirDeclaredOrder) {
  Bridge b;
  Api api;
  api.attach(b);
  EXPECT_EQ(b.names(), (std::vector<std::string>{"get_settings", "search", "snippets", "preview", "open_file",
                                                 "open_ini", "folders", "pick_folder", "add_folder",
                                                 "remove_folder", "index_start", "index_cancel",
                                                 "index_status", "index_wait", "index_rebuild", "problems", "jslog", "about", "reveal",
                                                 "copy_text", "fb_info", "fb_capture", "fb_pick_images",
                                                 "fb_send", "fb_reveal_config", "faq_ui", "faq_open",
                                                 "faq_image", "faq_list", "faq_save", "faq_delete",
                                                 "faq_move", "faq_text", "faq_import", "faq_export", "explain",
                                                 "search_log"}));
}

TEST(Bridge, HostOperationOfAFaqNameStaysWhenTheFaqIsAttached) {
  Bridge b;
  // Registered before the help operations, so the later attempt to add the same name leaves this
  // function in place.
  b.add("faq_list", [](const json&) { return json{{"host", true}}; });
  HelpApi help;
  help.attach_help(b);
  EXPECT_EQ(b.call("faq_list", json::array()), (json{{"host", true}}));
  const std::vector<std::string> names = b.names();
  for (const char* faq : {"faq_ui", "faq_open", "faq_image", "faq_save", "faq_delete", "faq_move", "faq_text",
                          "faq_import", "faq_export"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), faq), 1) << faq;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "faq_list"), 1);
  // Ten FAQ names exist; the host holds one of them, which leaves nine, and 1 + 8 + 9 makes 18.
  EXPECT_EQ(names.size(), 1u + 8u + 9u);  // the host's own, the help operations, nine FAQ operations
}

using Garbage = testutil::IndexFixture;

// Every operation answers malformed arguments with a record or a failure the page can report, and
// never crashes or changes the registered folders.
TEST_F(Garbage, MalformedArgumentsNeverCrashAnOperation) {
  Bridge b;
  Api api;
  api.attach(b);
  // The last two entries are the smallest signed and the largest unsigned 64-bit integers; the
  // latter does not fit a signed one.
  const std::vector<json> junk = {
      json::array({nullptr}),
      json::array({json::object({{"x", 1}})}),
      json::array({json::array({1, "two", nullptr})}),
      json::array({1e308, -1}),
      json::array({true, false, "extra", 4}),
      json::array({std::string(100000, '"')}),
      json::array({"\xEF\xBF\xBD\x01\x7F", json::object()}),
      json::array({-9223372036854775807LL - 1}),
      json::array({18446744073709551615ULL}),
  };
  int records = 0, failures = 0;
  for (const std::string& name : b.names()) {
    // These would start desktop programs.
    if (name == "open_ini" || name == "open_file" || name == "reveal" || name == "copy_text" || name == "faq_open") {
      continue;
    }
    for (const json& args : junk) {
      // The replace handler keeps dump from throwing on bytes that are not UTF-8, and the cut
      // keeps the 100000 quotes out of the trace.
      SCOPED_TRACE(name + " " + args.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80));
      try {
        json r = b.call(name, args);
        // Counted so that the test cannot pass with just one of the two outcomes ever reached.
        ++records;
      } catch (const Failure& f) {
        EXPECT_TRUE(f.kind() == "ArgumentError" || f.kind() == "BridgeError") << f.with_kind();
        EXPECT_FALSE(std::string(f.what()).empty());
        ++failures;
      }
    }
  }
  // index_start and index_rebuild are among the operations called, so a run may still be going in
  // the background; it is stopped before the settings are read.
  index::INDEXER.cancel();
  index::INDEXER.wait_idle(600);
  EXPECT_GT(records, 0);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(settings::read_ini().folders, std::vector<std::string>{docs()});
}

}  // namespace
}  // namespace quarvel::app

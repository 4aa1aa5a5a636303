/*
 * Checks that calls from the page run beside each other and that each is answered through its own
 * reply. A call goes by name and JSON text from the handler to the function registered on the
 * Bridge, and the result or the failure comes back as a flag and a text. Replies collects these
 * under a mutex, and a gate holds chosen calls open so that the order of answers is certain.
 */
#include "app/window_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/failure.h"
#include "platform/handoff.h"

namespace quarvel::app {
namespace {

// What the window hands back to the page, collected from the worker threads.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, bool, std::string>> got;

  platform::Reply to(const std::string& tag) {
    return [this, tag](bool ok, const std::string& text) {
      std::lock_guard lock(mu);
      got.emplace_back(tag, ok, text);
      cv.notify_all();
    };
  }
  // Answers come in any order and may be there before the wait begins, so the whole list is
  // searched. The first match is returned, so tags must be unique.
  std::tuple<std::string, bool, std::string> wait_for(const std::string& tag) {
    std::unique_lock lock(mu);
    std::tuple<std::string, bool, std::string> found;
    const bool arrived = cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& r : got) {
        if (std::get<0>(r) == tag) {
          found = r;
          return true;
        }
      }
      return false;
    });
    // After ten seconds the returned tuple still has a false flag, which a test expecting a
    // failure would accept; this check reports the missing answer.
    EXPECT_TRUE(arrived) << tag;
    return found;
  }
};

TEST(WindowTransport, CallsThatWaitLongNeverHoldUpTheNext) {
  // A page holds one waiting call; each reload of the page leaves the old page's call waiting too.
  platform::Handoff<bool> gate;  // opened once; every call waiting on it goes on
  Bridge bridge;
  bridge.add("wait", [&](const json&) {
    gate.take(std::nullopt);
    return json{{"ok", true}};
  });
  bridge.add("echo", [](const json& a) { return json{{"args", a}}; });
  WindowTransport transport(bridge);
  platform::CallHandler handle = transport.handler();
  // Destroyed before the transport, so each answer is awaited before the test ends; a late one
  // would lock a mutex that is gone.
  Replies replies;
  for (int i = 0; i < 12; ++i) handle("wait", "[]", replies.to("wait " + std::to_string(i)));
  handle("echo", "[]", replies.to("echo"));
  // The gate is still shut here, so a pool of twelve threads or fewer would be used up and echo
  // would time out.
  EXPECT_TRUE(std::get<1>(replies.wait_for("echo"))) << "never answered";
  gate.give(true);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(std::get<1>(replies.wait_for("wait " + std::to_string(i))));
}

TEST(WindowTransport, CallsRunBesideEachOtherAndAnswerTheirRecordOrFailure) {
  platform::Handoff<bool> gate;  // opened once; every call waiting on it goes on
  Bridge bridge;
  bridge.add("slow", [&](const json&) {
    gate.take(std::nullopt);
    return json{{"ok", true}};
  });
  bridge.add("echo", [](const json& a) { return json{{"args", a}}; });
  bridge.add("fail", [](const json&) -> json { throw Failure("FileError", "読めません"); });

  WindowTransport transport(bridge, 2);
  platform::CallHandler handle = transport.handler();
  Replies replies;
  handle("slow", "[]", replies.to("slow"));
  handle("echo", R"([1, "日本", {"a": null}])", replies.to("echo"));
  EXPECT_EQ(replies.wait_for("echo"), std::make_tuple(std::string("echo"), true,
                                                      std::string(R"({"args":[1,"日本",{"a":null}]})")))
      << "a slow call does not hold up the next";

  handle("fail", "[]", replies.to("fail"));
  EXPECT_EQ(replies.wait_for("fail"), std::make_tuple(std::string("fail"), false, std::string("FileError: 読めません")));
  // Arguments that do not parse must still be answered, with a false flag, or the page would wait
  // for nothing.
  handle("echo", "[1,", replies.to("bad json"));
  EXPECT_FALSE(std::get<1>(replies.wait_for("bad json")));
  handle("nothing_like_it", "[]", replies.to("unknown"));
  const auto unknown = replies.wait_for("unknown");
  EXPECT_FALSE(std::get<1>(unknown));
  EXPECT_TRUE(std::get<2>(unknown).starts_with("BridgeError: ")) << std::get<2>(unknown);

  gate.give(true);
  EXPECT_EQ(replies.wait_for("slow"), std::make_tuple(std::string("slow"), true, std::string(R"({"ok":true})")));
}

}  // namespace
}  // namespace quarvel::app

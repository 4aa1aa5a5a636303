// Fuzz target: any text as the JSON arguments of a bridge call, parsed the way every transport
// parses them and handed to operations that copy, read and write them back out. A refusal in the
// bridge's own words is the expected answer; a crash (a stack overflow on deep nesting) or any
// other exception is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/bridge.h"
#include "common/failure.h"

namespace {

using namespace quarvel;

const app::Bridge& bridge() {
  static const app::Bridge b = [] {
    app::Bridge out;
    out.add("echo", [](const app::json& args) { return app::json{{"args", args}}; });
    out.add("text", [](const app::json& args) {
      return app::result(true, app::text_arg(args, 0, "text") + app::optional_text_arg(args, 1, "more"));
    });
    out.add("number", [](const app::json& args) {
      return app::json{{"n", app::int_arg(args, 0, "n")}, {"flag", app::optional_bool_arg(args, 1, "flag", false)}};
    });
    return out;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const app::json args = app::parse_args(text);
    if (args.is_discarded()) return 0;
    for (const char* op : {"echo", "text", "number"}) {
      try {
        const app::json r = bridge().call(op, args);
        (void)r.dump(-1, ' ', false, app::json::error_handler_t::replace);
      } catch (const Failure& f) {
        if (f.kind() != "ArgumentError" && f.kind() != "BridgeError") throw;
      }
    }
  } catch (const Failure& f) {
    if (f.kind() != "ArgumentError") {
      std::fprintf(stderr, "unexpected failure: %s\n", f.with_kind().c_str());
      std::abort();
    }
  }
  return 0;
}

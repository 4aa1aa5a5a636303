// The bridge: an ordered table of operations, each taking the JSON array of its arguments and
// returning one JSON record. The window, the loopback HTTP transport and the command line all
// serve this one table. Filled once at start-up, then only read: calls are safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::app {

using json = nlohmann::json;
using Operation = std::function<json(const json& args)>;

class Bridge {
 public:
  // Adds an operation at the end of the table. Names that begin with "_" are internal and never
  // offered; a name that is taken keeps its first operation. Returns whether it was added.
  bool add(std::string name, Operation op);

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs an operation. `args` is the array of arguments (null counts as none). Throws Failure
  // ("BridgeError") for an unknown operation or arguments that are not an array; the operation's
  // own failures pass through.
  json call(std::string_view name, const json& args) const;

 private:
  std::vector<std::pair<std::string, Operation>> ops_;
};

// Arrays and objects nested deeper than this in a call's arguments are refused: no operation takes
// more than a few levels, and every level costs stack when a value is copied or written out.
inline constexpr int ARGS_DEPTH_LIMIT = 100;

// The arguments of a call from the JSON text a transport received. A text that is not JSON gives
// a discarded value (each transport words that refusal itself); nesting deeper than
// ARGS_DEPTH_LIMIT throws Failure ("ArgumentError") before any deep value is built.
json parse_args(std::string_view text);

// Argument readers for operations: the i-th argument, converted or a Failure ("ArgumentError")
// naming the argument. Missing optional arguments give the fallback.
std::string text_arg(const json& args, std::size_t i, std::string_view name);
std::string optional_text_arg(const json& args, std::size_t i, std::string_view name,
                              std::string_view fallback = {});
std::int64_t int_arg(const json& args, std::size_t i, std::string_view name);
bool optional_bool_arg(const json& args, std::size_t i, std::string_view name, bool fallback);
const json& optional_arg(const json& args, std::size_t i);

// The usual answer of an operation: {"ok": ok, "message": message}.
json result(bool ok, std::string_view message);

// A failure as operations report it: its type name, ": " and its text.
std::string failure_text(const std::exception& e);

}  // namespace quarvel::app

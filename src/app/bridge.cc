/*
 * Dispatches named operations and checks their arguments. Text from the page becomes JSON in
 * parse_args, call finds the operation by name and hands it the array, and the operation picks its
 * values by position with the *_arg helpers. A wrong name or argument is thrown as a Failure,
 * which call does not catch. For replies, result builds the usual ok-and-message object and
 * failure_text words an exception.
 */
#include "app/bridge.h"

#include <algorithm>

#include "common/failure.h"

namespace quarvel::app {
namespace {

// Lives as long as the program, so optional_arg can return a reference to it.
const json NONE;

Failure bad_argument(std::string_view name, std::string_view want) {
  return Failure("ArgumentError",
                 "引数が正しくありません: " + std::string(name) + "（" + std::string(want) + "）");
}

}  // namespace

bool Bridge::add(std::string name, Operation op) {
  // The first registration of a name wins; a refused one changes nothing.
  if (name.empty() || name.front() == '_' || has(name)) return false;
  ops_.emplace_back(std::move(name), std::move(op));
  return true;
}

bool Bridge::has(std::string_view name) const {
  return std::any_of(ops_.begin(), ops_.end(), [&](const auto& op) { return op.first == name; });
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  for (const auto& op : ops_) out.push_back(op.first);
  return out;
}

json Bridge::call(std::string_view name, const json& args) const {
  auto it = std::find_if(ops_.begin(), ops_.end(), [&](const auto& op) { return op.first == name; });
  if (it == ops_.end()) throw Failure("BridgeError", "その操作はありません: " + std::string(name));
  if (!args.is_null() && !args.is_array()) {
    throw Failure("BridgeError", "引数は配列で渡してください: " + std::string(name));
  }
  return it->second(args.is_null() ? json::array() : args);
}

json parse_args(std::string_view text) {
  // The outermost container has depth 0, so with a limit of 3 "[[[1]]]" passes and a fourth level
  // throws.
  const json::parser_callback_t depth_check = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::array_start || event == json::parse_event_t::object_start) &&
        depth >= ARGS_DEPTH_LIMIT) {
      throw Failure("ArgumentError", "引数の入れ子が深すぎます（" + std::to_string(ARGS_DEPTH_LIMIT) +
                                         " 段まで）");
    }
    return true;
  };
  // Bad syntax gives a discarded value instead of an exception. It is neither null nor an array,
  // so call refuses it.
  return json::parse(text, depth_check, false);
}

const json& optional_arg(const json& args, std::size_t i) {
  return args.is_array() && i < args.size() ? args[i] : NONE;
}

std::string text_arg(const json& args, std::size_t i, std::string_view name) {
  const json& v = optional_arg(args, i);
  if (!v.is_string()) throw bad_argument(name, "文字列");
  return v.get<std::string>();
}

std::string optional_text_arg(const json& args, std::size_t i, std::string_view name,
                              std::string_view fallback) {
  const json& v = optional_arg(args, i);
  if (v.is_null()) return std::string(fallback);
  if (!v.is_string()) throw bad_argument(name, "文字列");
  return v.get<std::string>();
}

std::int64_t int_arg(const json& args, std::size_t i, std::string_view name) {
  const json& v = optional_arg(args, i);
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // The parser stores non-negative integers as unsigned, so ordinary ids arrive here; the bound
  // keeps the cast within the signed range.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 9000000000000000000ULL) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_unsigned()) throw bad_argument(name, "整数");
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is tested before the cast, which is undefined for a double that does not fit. 2.0
    // gives 2, while 2.5 and NaN are refused.
    if (d > -9e18 && d < 9e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      std::int64_t n = std::stoll(v.get<std::string>(), &used);
      // The whole string must be used: "12" passes, "12a" stops after 2 of 3 characters and is
      // refused.
      if (used == v.get<std::string>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw bad_argument(name, "整数");
}

bool optional_bool_arg(const json& args, std::size_t i, std::string_view name, bool fallback) {
  const json& v = optional_arg(args, i);
  // Missing and null mean the fallback, but 0, 1 and "true" are refused.
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) throw bad_argument(name, "true か false");
  return v.get<bool>();
}

json result(bool ok, std::string_view message) { return {{"ok", ok}, {"message", message}}; }

std::string failure_text(const std::exception& e) {
  if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->with_kind();
  return std::string("Error: ") + e.what();
}

}  // namespace quarvel::app

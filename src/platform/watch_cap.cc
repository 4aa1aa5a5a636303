/*
 * Turns an environment variable into an optional watch limit, giving nothing when it is unset,
 * empty or malformed.
 */
#include <charconv>

#include "platform/paths.h"
#include "platform/watch.h"

namespace quarvel::platform {

std::optional<std::size_t> test_watch_cap() {
  const std::optional<std::string> v = env_value("QUARVEL_TEST_MAX_WATCHES");
  if (!v || v->empty()) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits: "12x" stops the parse at x and gives nothing, not 12.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace quarvel::platform

// The folder walk of an index run: every file under a registered folder that passes the exclusion
// rules, depth-first, without following links. Runs on the index worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace quarvel::index {

struct WalkEntry {
  std::string path;  // path text: the folder path joined with the entry's name
  std::int64_t size = 0;
  double mtime = 0;
  std::uint32_t attrs = 0;
};

// Calls `visit` for every accepted file under `root`. Stops before the next folder as soon as
// `stop` is set; `visit` itself decides whether to go on (return false to end the walk).
void walk(const std::string& root, const settings::Settings& cfg, const std::atomic<bool>& stop,
          const std::function<bool(const WalkEntry&)>& visit);

// Whether a whole file name matches a pattern: "*" any run of characters, "?" one character,
// "[abc]" or "[a-z]" one of a set, "[!abc]" one character outside it. Both sides are compared as
// given; callers lower-case them.
bool match_pattern(std::string_view name, std::string_view pattern);

}  // namespace quarvel::index

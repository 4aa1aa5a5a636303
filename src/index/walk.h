// The folder walk of an index run: every file under a registered folder that passes the exclusion
// rules, depth-first, without following links. Runs on the index worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include "platform/dir.h"
#include "settings/settings.h"

namespace quarvel::index {

struct WalkEntry {
  std::string path;  // path text: the folder path joined with the entry's name
  std::int64_t size = 0;
  double mtime = 0;
  std::uint32_t attrs = 0;
};

// A folder the walk could not list, and why (Japanese).
struct Unlisted {
  std::string path;
  std::string reason;
};

// What a walk leaves out besides the exclusion rules, and what it reports back.
struct WalkScope {
  std::set<std::string> skip_folders;  // path keys of folders not to enter (other registered roots)
  std::vector<Unlisted> unlisted;      // filled: folders that could not be listed
  bool root_empty = false;             // filled: the root itself listed no entry at all
};

// Calls `visit` for every accepted file under `root`. Folders are reached from `root` without
// following links, so a folder swapped for a link during the walk is never entered. Stops before
// the next folder as soon as `stop` is set; `visit` itself decides whether to go on (return false
// to end the walk).
void walk(const std::string& root, const settings::Settings& cfg, const std::atomic<bool>& stop,
          const std::function<bool(const WalkEntry&)>& visit, WalkScope* scope = nullptr);

// The same walk over the part of `root` below `start` (`root` itself or a folder under it, reached
// from `root` without following links). Watched changes plan just that part.
void walk_from(const std::string& root, const std::string& start, const settings::Settings& cfg,
               const std::atomic<bool>& stop, const std::function<bool(const WalkEntry&)>& visit,
               WalkScope* scope = nullptr);

// The exclusion rules of the walk for one entry: what a folder entry is not entered for, and what a
// file entry is left out for. Each gives the rule that excludes it, or nothing when none does.
enum class Excluded { Nothing, FolderName, Hidden, Link, FilePattern };
Excluded folder_excluded(const platform::DirEntry& e, const settings::Settings& cfg);
Excluded file_excluded(const platform::DirEntry& e, const settings::Settings& cfg,
                       std::string* pattern = nullptr);

// Whether a whole file name matches a pattern: "*" any run of characters, "?" one character,
// "[abc]" or "[a-z]" one of a set, "[!abc]" one character outside it. Both sides are compared as
// given; callers lower-case them.
bool match_pattern(std::string_view name, std::string_view pattern);

}  // namespace quarvel::index

// Listing a folder without following links, with each entry's metadata mapped onto the file
// attribute bits the scan understands. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::platform {

// File attribute bits, with the values Windows gives them. On Linux a name that begins with "."
// is hidden and a symbolic link is a reparse point; there are no system or cloud bits.
inline constexpr std::uint32_t FA_HIDDEN = 2;
inline constexpr std::uint32_t FA_SYSTEM = 4;
inline constexpr std::uint32_t FA_REPARSE = 1024;
inline constexpr std::uint32_t FA_OFFLINE = 4096;
inline constexpr std::uint32_t FA_RECALL_ON_OPEN = 262144;
inline constexpr std::uint32_t FA_RECALL_ON_DATA_ACCESS = 4194304;
inline constexpr std::uint32_t CLOUD_MASK = FA_OFFLINE | FA_RECALL_ON_OPEN | FA_RECALL_ON_DATA_ACCESS;

struct DirEntry {
  std::string name;  // path text of the name (see path_text)
  bool is_dir = false;
  std::int64_t size = 0;
  double mtime = 0;  // seconds since 1970 with fraction
  std::uint32_t attrs = 0;
};

struct Listing {
  std::vector<DirEntry> entries;  // in the order the file system lists them
  int error = 0;                  // errno when the folder could not be listed
};

// Lists `folder` (path text). Entries whose metadata cannot be read are left out. Links are
// reported as what they are (reparse points), never followed.
Listing list_dir(const std::string& folder);

// Joins a folder and a name with the separator.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace quarvel::platform

// The setup program carries its data (the payload, its page, the version file) as a ZIP archive
// appended to its own executable, followed by a small trailer. At each start the archive is
// unpacked into a new temporary folder. Safe from any thread for distinct folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarvel::installer {

// The trailer after the archive: its size as 8 bytes little-endian, then this mark.
inline constexpr std::string_view ARCHIVE_MARK = "KLMRPAY1";

// Where the archive lies inside `file`: its offset and size, or nothing when no archive is
// appended.
struct ArchiveSpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
std::optional<ArchiveSpan> find_appended_archive(const std::filesystem::path& file);

// Unpacks the archive `span` of `file` into the existing folder `into`, streaming each entry.
// An entry whose name would lead outside `into` (an absolute name, a ".." part) stops the unpacking
// with a Failure before anything of it is written; so does a damaged archive.
void unpack_archive(const std::filesystem::path& file, const ArchiveSpan& span, const std::filesystem::path& into);

// Creates a new, uniquely named folder inside `parent`. Throws FileError.
std::filesystem::path make_run_folder(const std::filesystem::path& parent);

}  // namespace quarvel::installer

/*
 * Finds a ZIP archive at the tail of a file and unpacks it with libzip. find_appended_archive
 * reads the trailer and yields the span that unpack_archive opens as a source of its own, so the
 * program bytes before it are not seen by the ZIP reader. unpack_archive makes two passes over the
 * entries, first resolving all target paths and then writing. make_run_folder creates a fresh
 * folder that can serve as the destination. Problems in the archive and on disk surface as
 * exceptions, and no state is shared between calls.
 */
#include "installer/archive.h"

#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "common/failure.h"
#include "platform/paths.h"

namespace quarvel::installer {

namespace fs = std::filesystem;

namespace {

Failure broken(const std::string& why) {
  return Failure("FormatError", "インストーラの中身が壊れています（" + why + "）。インストーラを作り直してください。");
}

// The entry's place below `into`, or nothing when its name would leave `into`.
std::optional<fs::path> entry_target(const fs::path& into, std::string_view name) {
  // A leading slash is refused here by hand, because on Windows such a path has no drive and so
  // does not count as absolute.
  if (name.empty() || name.front() == '/') return std::nullopt;
  // Entry names are UTF-8, which a path made from a plain string is not on Windows.
  const fs::path relative = platform::os_path(name).lexically_normal();
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  // Normalising has already folded inner steps, so "a/../b" arrives as "b" and passes, while
  // "a/../../b" arrives as "../b" and is refused.
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return into / relative;
}

// The archive is only read, so it is discarded rather than closed; zip_discard also releases the
// source the archive took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::optional<ArchiveSpan> find_appended_archive(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff total = in.tellg();
  // The trailer takes 16 bytes, 8 for the size and 8 for the mark, so a shorter file cannot hold
  // one.
  if (total < 16) return std::nullopt;
  in.seekg(total - 16);
  char trailer[16];
  if (!in.read(trailer, sizeof trailer)) return std::nullopt;
  if (std::string_view(trailer + 8, 8) != ARCHIVE_MARK) return std::nullopt;
  std::uint64_t size = 0;
  // Starts at the highest byte because the size is little-endian: the bytes 10 27 followed by six
  // zeros give 0x2710, which is 10000.
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(trailer[i]);
  // The upper bound keeps the subtraction below from wrapping around. With a total of 1016 and a
  // size of 200, the archive starts at 1016 - 16 - 200 = 800.
  if (size == 0 || size > static_cast<std::uint64_t>(total - 16)) return std::nullopt;
  return ArchiveSpan{static_cast<std::uint64_t>(total - 16) - size, size};
}

void unpack_archive(const fs::path& file, const ArchiveSpan& span, const fs::path& into) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(file.string().c_str(), span.offset, static_cast<zip_int64_t>(span.size), &error);
  if (!source) {
    // The text is copied first because zip_error_fini releases the storage it may point into.
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw broken(why);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // An open that fails leaves the source with the caller, so it is freed here; after a
    // successful open the archive owns it and it must not be freed separately.
    zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw broken(why);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Every name is checked before anything is written, so a hostile archive leaves nothing behind.
  std::vector<fs::path> targets;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::optional<fs::path> target = name ? entry_target(into, name) : std::nullopt;
    if (!target) throw broken(std::string("外を指す名前: ") + (name ? name : "?"));
    targets.push_back(*target);
  }

  std::vector<char> buffer(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    // `targets` holds one path for each entry in index order, so the same index picks the path
    // checked in the first pass.
    const fs::path& target = targets[static_cast<std::size_t>(i)];
    std::error_code ec;
    // A trailing slash marks a folder entry, which has no content to stream. back() is valid
    // because entry_target refused empty names.
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) throw file_error("一時フォルダに書けません（" + target.string() + "）", ec.value());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw file_error("一時フォルダに書けません（" + target.string() + "）", ec.value());
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) throw broken(zip_strerror(archive.get()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw file_error("一時フォルダに書けません（" + target.string() + "）", errno);
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) throw broken(zip_file_strerror(entry.get()));
      if (n == 0) break;
      out.write(buffer.data(), n);
    }
    // Closing flushes the stream's buffer, so a write that fails only at the end is caught by the
    // test that follows.
    out.close();
    if (!out) throw file_error("一時フォルダに書けません（" + target.string() + "）", ENOSPC);
    // Programs keep their execute permission; nothing else is taken from the archive.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For Unix-made entries the upper 16 bits hold the file mode. Mode 0755 & 0111 is non-zero,
    // and a single execute bit is enough to add execute permission for owner, group and others.
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111)) {
      fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
    }
  }
}

fs::path make_run_folder(const fs::path& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "run-%08x", static_cast<unsigned>(random()));
    std::error_code ec;
    const fs::path folder = parent / name;
    // create_directory returns false without an error when the folder already exists, so a taken
    // name leads to another random one and an existing folder is never handed out.
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) throw file_error("一時フォルダを作れません（" + folder.string() + "）", ec.value());
  }
  throw file_error("一時フォルダを作れません（" + parent.string() + "）", EEXIST);
}

}  // namespace quarvel::installer

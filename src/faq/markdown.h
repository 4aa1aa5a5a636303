// The FAQ's Markdown exchange format: decoding a file's bytes, reading and writing the format,
// merging a file into the store, writing the store to a file and the once-only seed. Safe from
// any thread: every operation opens its own connection.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::faq {

struct MdEntry {
  std::string question, category, answer;
  bool operator==(const MdEntry&) const = default;
};

// The largest Markdown file read in, in bytes: a FAQ with embedded images stays far below it.
inline constexpr std::uintmax_t MD_MAX = 256u * 1024 * 1024;

// Text from a file's bytes: UTF-8 (byte-order mark dropped), else code page 932, else EUC-JP,
// else UTF-8 with U+FFFD for what cannot be decoded. Never fails.
std::string decode_bytes(std::string_view raw);

// The entries of a FAQ Markdown text, in file order.
std::vector<MdEntry> parse_md(std::string_view text);

// The FAQ Markdown text for entry records (question, category, answer; missing ones count as
// empty). An empty `title` means "FAQ（app）", or "FAQ" without a configured display name.
std::string to_md(const nlohmann::json& items, std::string_view title = {});

// Merges a Markdown file into the store in one transaction, skipping (or with `overwrite`
// rewriting) entries whose question is already there: {ok, path, added, updated, skipped, message}
// or {ok: false, [path,] message}. Database failures are thrown and leave the store unchanged.
nlohmann::json import_md(const std::string& path, bool overwrite);

// Writes the entries that the listing gives for `q` and `category` to `path`, local images
// embedded: {ok, path, count, message} or {ok: false, message}. The file is replaced in one step,
// so a failure never leaves it half written.
nlohmann::json export_md(const std::string& path, std::string_view q, std::string_view category);

// The seed file, or nothing when seeding is switched off or the file is not there.
std::optional<std::filesystem::path> seed_file();

// Inserts the seed into a store that was never seeded and is empty; returns the number inserted.
// A failure to open the store is thrown; any later failure is logged and gives 0.
int seed_if_new();

}  // namespace quarvel::faq

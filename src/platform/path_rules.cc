/*
 * Brings path text into one normal form per system and compares paths in it. Both normalisers take
 * the root off the front, cut the rest into pieces with split() and let fold() resolve "." and
 * ".." and join what is left. path_under() compares the keys that path_key() gives, not the raw
 * text, so both of its arguments must be normalised first. The functions share no state.
 */
#include "platform/path_rules.h"

#include <unicode/uchar.h>

#include <cctype>
#include <vector>

#include "common/unicode.h"
#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// Joins `parts` after `root`, folding "." and "..": a ".." above an absolute root is dropped, one
// above a relative path is kept.
std::string fold(std::string root, bool absolute, const std::vector<std::string_view>& raw, char sep) {
  // Kept pieces work as a stack: "a/../../b" pushes a, pops it, keeps the second ".." and gives
  // "../b", while "/a/../../b" gives "/b".
  std::vector<std::string_view> parts;
  for (std::string_view part : raw) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = std::move(root);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k && !out.empty() && out.back() != sep) out += sep;
    if (k == 0 && !out.empty() && out.back() != sep && absolute) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Leading, doubled and trailing separators yield empty pieces, which the callers skip. The pieces
// are views into `path`, so its text must outlive them.
std::vector<std::string_view> split(std::string_view path, auto is_sep) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  for (std::size_t j = 0; j <= path.size(); ++j) {
    if (j == path.size() || is_sep(path[j])) {
      parts.push_back(path.substr(i, j - i));
      i = j + 1;
    }
  }
  return parts;
}

}  // namespace

std::string posix_normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  return fold(absolute ? "/" : "", absolute, split(path, [](char c) { return c == '/'; }), '/');
}

std::string windows_normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string root;
  bool absolute = false;
  std::string_view rest = path;
  // Tested before the share, because this prefix also begins with two separators and "?" would be
  // taken for a server name.
  if (path.size() >= 4 && is_sep(path[0]) && is_sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      is_sep(path[3])) {
    // A device or long path: its prefix is the system's own and is kept, then its drive.
    root = std::string("\\\\") + path[2] + "\\";
    rest = path.substr(4);
    if (rest.size() >= 2 && rest[1] == ':') {
      root += rest.substr(0, 2);
      root += '\\';
      rest = rest.substr(2);
    }
    absolute = true;
  } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // A share: \\server\share is its root.
    std::vector<std::string_view> parts = split(path.substr(2), is_sep);
    // The first two non-empty pieces become the root, so ".." cannot climb out of the share:
    // "//srv/share/x/../../y" gives "\\srv\share\y".
    std::size_t used = 0;
    root = "\\\\";
    int names = 0;
    for (; used < parts.size() && names < 2; ++used) {
      if (parts[used].empty()) continue;
      if (names) root += '\\';
      root += parts[used];
      ++names;
    }
    std::vector<std::string_view> tail(parts.begin() + static_cast<std::ptrdiff_t>(used), parts.end());
    const std::string folded = fold("", true, tail, '\\');
    return folded == "." ? root : root + "\\" + folded;
  } else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    // Without a separator after the colon the path stays relative to the drive, and a surplus ".."
    // is kept: "C:a/../.." gives "C:..", but "C:/a/../.." gives "C:\".
    root = std::string(path.substr(0, 2));
    rest = path.substr(2);
    if (!rest.empty() && is_sep(rest[0])) {
      root += '\\';
      absolute = true;
    }
  } else if (is_sep(path[0])) {
    root = "\\";
    absolute = true;
  }
  const std::string out = fold(root, absolute, split(rest, is_sep), '\\');
  if (out == "." && !root.empty()) return root;
  return out;
}

// Simple folding maps one character to one, so it can be done in place: "C:/Ab" becomes "c:\ab".
// Dots and doubled separators are left alone.
std::string windows_path_key(std::string_view path) {
  std::u32string chars = to_u32(path);
  for (char32_t& c : chars) {
    if (c == U'/') {
      c = U'\\';
    } else if (c >= 0x80 || (c >= U'A' && c <= U'Z')) {
      c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    }
  }
  return to_utf8(chars);
}

char path_separator() { return is_windows() ? '\\' : '/'; }

bool path_under(std::string_view path, std::string_view folder) {
  const std::string p = path_key(path);
  const std::string f = path_key(folder);
  const char sep = path_separator();
  // A root ("/", "C:\") ends with its separator already.
  if (!f.empty() && f.back() == sep) return p.size() > f.size() && p.starts_with(f);
  // The separator must follow the folder's name: "/a/b" lies under "/a", but "/abc" does not, nor
  // does "/a" itself.
  return p.size() > f.size() + 1 && p.starts_with(f) && p[f.size()] == sep;
}

std::filesystem::path data_folder() { return data_folder_beside(program_folder()); }

std::filesystem::path data_folder_beside(const std::filesystem::path& folder) {
  std::error_code ec;
  // With `ec` a failed lookup does not throw but counts as no such folder, and `folder` itself is
  // returned.
  if (std::filesystem::is_directory(folder / "_internal", ec)) return folder / "_internal";
  return folder;
}

}  // namespace quarvel::platform

/*
 * Walks a folder tree with an explicit stack instead of recursion and hands each file that
 * survives the exclusion rules to a callback. walk is just walk_from started at the root;
 * walk_from asks folder_excluded or file_excluded about each listed entry, and file_excluded runs
 * the configured patterns through match_pattern. Matching is done on UTF-32 text, so one "?" or
 * one set consumes a whole code point. No state outlives a call: folders that fail to list and an
 * empty root are reported through the optional WalkScope.
 */
#include "index/walk.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/dir.h"
#include "platform/paths.h"
#include "settings/log.h"

namespace quarvel::index {
namespace {

// Matches one "[...]" set at `pattern[pi]` against `c`. Returns the index after the set, or
// npos when the "[" opens no set (it is then an ordinary character).
std::size_t match_set(const std::u32string& pattern, std::size_t pi, char32_t c, bool& matched) {
  std::size_t i = pi + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == U'!') {
    negate = true;
    ++i;
  }
  // A "]" right after the opening is a member, not the end.
  std::size_t close = pattern.find(U']', i < pattern.size() && pattern[i] == U']' ? i + 1 : i);
  if (close == std::u32string::npos) return std::u32string::npos;
  bool in = false;
  for (std::size_t k = i; k < close; ++k) {
    // A "-" makes a range only with a member on both sides before the closing bracket. In "[a-]" k
    // + 2 equals close, so "a" and "-" count as two single members.
    if (k + 2 < close && pattern[k + 1] == U'-') {
      in |= pattern[k] <= c && c <= pattern[k + 2];
      k += 2;
    } else {
      in |= pattern[k] == c;
    }
  }
  // The inequality flips the result for a negated set: "[!abc]" against "d" has in false and
  // negate true, so it matches.
  matched = in != negate;
  return close + 1;
}

bool match_from(const std::u32string& name, std::size_t ni, const std::u32string& pattern,
                std::size_t pi) {
  // Iterative matching with one backtrack point for the last "*", linear in practice.
  std::size_t star_p = std::u32string::npos, star_n = 0;
  while (ni < name.size()) {
    if (pi < pattern.size()) {
      char32_t pc = pattern[pi];
      if (pc == U'*') {
        // The star first stands for nothing. star_p remembers the pattern position after it and
        // star_n the name position where its run currently ends; a later star replaces both.
        star_p = ++pi;
        star_n = ni;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++ni;
        continue;
      }
      if (pc == U'[') {
        bool matched = false;
        std::size_t next = match_set(pattern, pi, name[ni], matched);
        if (next != std::u32string::npos) {
          // A well-formed set that rejects the character falls through to the backtracking below,
          // while an unclosed "[" is compared as a literal.
          if (matched) {
            pi = next;
            ++ni;
            continue;
          }
        } else if (name[ni] == U'[') {
          ++pi;
          ++ni;
          continue;
        }
      } else if (pc == name[ni]) {
        ++pi;
        ++ni;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    // Lets the last star swallow one more character and retries. For "abab" against "*ab", the
    // pattern runs out after the first "ab", so the match restarts at name index 1, then at 2,
    // where it succeeds.
    pi = star_p;
    ni = ++star_n;
  }
  while (pi < pattern.size() && pattern[pi] == U'*') ++pi;
  return pi == pattern.size();
}

}  // namespace

bool match_pattern(std::string_view name, std::string_view pattern) {
  return match_from(to_u32(name), 0, to_u32(pattern), 0);
}

Excluded folder_excluded(const platform::DirEntry& e, const settings::Settings& cfg) {
  // The entry's name is lower-cased but the set is not, so its entries must already be lower case
  // to take effect.
  if (cfg.exclude_dirs_set.contains(to_lower(e.name))) return Excluded::FolderName;
  if (cfg.skip_hidden && (e.attrs & (platform::FA_HIDDEN | platform::FA_SYSTEM))) return Excluded::Hidden;
  // Links and junctions are never entered; cloud-drive folders are reparse points too, but carry
  // cloud bits.
  if ((e.attrs & platform::FA_REPARSE) && !(e.attrs & platform::CLOUD_MASK)) return Excluded::Link;
  return Excluded::Nothing;
}

Excluded file_excluded(const platform::DirEntry& e, const settings::Settings& cfg, std::string* pattern) {
  // A link to a file is not followed either: it may lead anywhere outside the folder.
  if ((e.attrs & platform::FA_REPARSE) && !(e.attrs & platform::CLOUD_MASK)) return Excluded::Link;
  if (cfg.skip_hidden && (e.attrs & platform::FA_HIDDEN)) return Excluded::Hidden;
  const std::string lower = to_lower(e.name);
  // Patterns are tried in list order, and the first one that matches is the one reported through
  // `pattern`.
  for (const std::string& p : cfg.exclude_files_list) {
    if (match_pattern(lower, p)) {
      if (pattern) *pattern = p;
      return Excluded::FilePattern;
    }
  }
  return Excluded::Nothing;
}

void walk(const std::string& root, const settings::Settings& cfg, const std::atomic<bool>& stop,
          const std::function<bool(const WalkEntry&)>& visit, WalkScope* scope) {
  walk_from(root, root, cfg, stop, visit, scope);
}

void walk_from(const std::string& root, const std::string& start, const settings::Settings& cfg,
               const std::atomic<bool>& stop, const std::function<bool(const WalkEntry&)>& visit,
               WalkScope* scope) {
  // Last in, first out: a folder's files are all visited before its subfolders, and the subfolders
  // are then taken in reverse listing order.
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    if (stop) return;
    std::string folder = std::move(stack.back());
    stack.pop_back();
    platform::Listing listing = platform::list_dir_beneath(root, folder);
    if (listing.error) {
      const std::string reason = listing.error == ELOOP || listing.error == ENOTDIR
                                     ? std::string("リンクに置き換わっていたので入りません")
                                     : system_message(listing.error);
      settings::log("[index] フォルダを読めません: " + folder + "（" + reason + "）");
      if (scope) scope->unlisted.push_back({folder, reason});
      continue;
    }
    // Reached only after a successful listing, so a root that could not be read is never reported
    // as empty.
    if (scope && folder == root && listing.entries.empty()) scope->root_empty = true;
    for (const platform::DirEntry& e : listing.entries) {
      if (e.is_dir) {
        if (folder_excluded(e, cfg) != Excluded::Nothing) continue;
        std::string sub = platform::join_path(folder, e.name);
        if (scope && scope->skip_folders.contains(platform::path_key(sub))) continue;
        stack.push_back(std::move(sub));
        continue;
      }
      if (file_excluded(e, cfg) != Excluded::Nothing) continue;
      // A false return ends the whole walk, not just this folder, and drops whatever is still on
      // the stack.
      if (!visit({platform::join_path(folder, e.name), e.size, e.mtime, e.attrs})) return;
    }
  }
}

}  // namespace quarvel::index

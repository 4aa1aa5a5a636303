/*
 * Merges missing settings into an INI file by treating it as a list of lines rather than parsed
 * values, so comments and order survive. Both files are read into lines, with the byte-order mark
 * and line-break style noted for writing back. One pass over the shipped lines cuts a block per
 * key; a second pass over the user's lines records the keys present and where each section ends.
 * Blocks for absent keys are spliced in there, or appended under a new header, and the user's file
 * is backed up before it is replaced.
 */
#include "installer/merge.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/failure.h"
#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace quarvel::installer {

void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  try {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  } catch (const fs::filesystem_error& e) {
    // MinGW's copy_file refuses to overwrite an existing file even when told to: removed first
    // then (a file in use refuses that too, which the caller sees).
    if (e.code() != std::errc::file_exists) throw;
    fs::remove(to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
  // An existing file keeps its own permissions through the copy; the shipped ones are wanted.
  fs::permissions(to, fs::status(from).permissions());
  // Must follow the copy, since writing the content gives `to` a new modification time.
  fs::last_write_time(to, fs::last_write_time(from));
}

namespace detail {

IniLines split_ini_lines(std::string_view text) {
  IniLines out;
  // One CR LF anywhere makes the merge write the whole file with CR LF.
  out.crlf = text.find("\r\n") != std::string_view::npos;
  out.final_newline = !text.empty() && (text.back() == '\n' || text.back() == '\r');
  std::string line;
  bool pending = false;  // a line has begun since the last break
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;  // length of the line break at i, 0 when none
    if (c == '\r') {
      // CR LF counts as one break: in "a\r\nb" the break at 1 has length 2, so reading resumes at
      // 3 and no empty line appears between.
      len = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      len = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      len = 2;  // NEL
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      len = 3;  // line and paragraph separators
    }
    if (len) {
      out.lines.push_back(std::move(line));
      line.clear();
      pending = false;
      i += len;
    } else {
      line += text[i++];
      pending = true;
    }
  }
  // Text ending in a break adds no empty last line: "a\n" gives one line, "a\n\nb" gives three.
  // The `final_newline` flag keeps the difference between "a" and "a\n".
  if (pending) out.lines.push_back(std::move(line));
  return out;
}

std::string section_name(std::string_view line) {
  const std::string_view t = trim(line);
  // Text after the bracket, as in "[window] ; main", makes the line no header; "[]" is too short
  // to be one.
  if (t.size() < 3 || t.front() != '[' || t.back() != ']') return {};
  const std::string_view inner = t.substr(1, t.size() - 2);
  if (inner.find(']') != std::string_view::npos) return {};
  std::string name = to_lower(trim(inner));
  // A header of blanks only still names a section; it can match no wanted name.
  return name.empty() ? std::string(" ") : name;
}

std::string key_name(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[') return {};
  // The first separator of either kind ends the key, so "path = C:/x" gives "path". Indentation is
  // already trimmed and does not matter.
  const std::size_t sep = t.find_first_of("=:");
  if (sep == std::string_view::npos || sep == 0) return {};
  return to_lower(trim(t.substr(0, sep)));
}

}  // namespace detail

namespace {

using detail::IniLines;

bool is_blank(std::string_view line) { return trim(line).empty(); }

IniLines read_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("FileError", file.filename().string() + " を読めません");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file sets the fail bit on `bytes`, not on `in`, so it passes as empty text.
  if (in.bad()) throw Failure("FileError", file.filename().string() + " を読めません");
  std::string text = bytes.str();
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  // Left in place, the mark would precede the "[" and hide a header on the first line.
  if (bom) text.erase(0, 3);
  if (!is_valid_utf8(text)) {
    throw Failure("FormatError", file.filename().string() + " が UTF-8 ではありません");
  }
  IniLines lines = detail::split_ini_lines(text);
  lines.bom = bom;
  return lines;
}

// A shipped key with its lines as they stand in the file, the key line last.
struct Entry {
  std::string key;
  std::vector<std::string> block;
};

}  // namespace

std::vector<std::string> merge_new_keys(const std::filesystem::path& dist_ini, const std::filesystem::path& user_ini,
                                        const std::vector<std::string>& sections) {
  const IniLines dist = read_lines(dist_ini);
  IniLines user = read_lines(user_ini);
  const std::set<std::string> wanted(sections.begin(), sections.end());

  // The shipped keys of the wanted sections, each with the lines that introduce it.
  std::map<std::string, std::vector<Entry>> shipped;
  std::string current;
  std::size_t block_start = 0;
  for (std::size_t i = 0; i < dist.lines.size(); ++i) {
    const std::string& line = dist.lines[i];
    if (std::string name = detail::section_name(line); !name.empty()) {
      current = name;
      // Comments left over after the previous section's last key are dropped here, not given to
      // this section's first key.
      block_start = i + 1;
      continue;
    }
    const std::string key = detail::key_name(line);
    if (key.empty() || current.empty() || !wanted.contains(current)) continue;
    std::size_t from = block_start;
    while (from < i && is_blank(dist.lines[from])) ++from;
    shipped[current].push_back({key, {dist.lines.begin() + from, dist.lines.begin() + i + 1}});
    block_start = i + 1;
  }

  // What the user's file has: keys per section and where each section's content ends.
  std::map<std::string, std::set<std::string>> user_keys;
  std::map<std::string, std::size_t> insert_at;
  current.clear();
  for (std::size_t i = 0; i < user.lines.size(); ++i) {
    const std::string& line = user.lines[i];
    if (std::string name = detail::section_name(line); !name.empty()) {
      current = name;
      user_keys[current];
      // A section without content takes new keys right below its header. If a header is repeated,
      // the last occurrence receives them.
      insert_at[current] = i + 1;
      continue;
    }
    if (current.empty() || is_blank(line)) continue;
    // Comments count as content, blanks do not: with the header at 4, keys at 5 and 6 and a blank
    // at 7, the point is 7, so the blank still parts the new keys from the next section.
    insert_at[current] = i + 1;
    if (std::string key = detail::key_name(line); !key.empty()) user_keys[current].insert(key);
  }

  std::vector<std::string> added;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> insertions;
  std::vector<std::string> appended;
  for (const std::string& section : sections) {
    std::vector<std::string> lines;
    for (const Entry& entry : shipped[section]) {
      const auto have = user_keys.find(section);
      if (have != user_keys.end() && have->second.contains(entry.key)) continue;
      // An empty line sets each added block apart from what precedes it.
      lines.emplace_back();
      lines.insert(lines.end(), entry.block.begin(), entry.block.end());
      added.push_back(section + "." + entry.key);
    }
    if (lines.empty()) continue;
    if (insert_at.contains(section)) {
      insertions.emplace_back(insert_at[section], std::move(lines));
    } else {
      appended.emplace_back();
      appended.push_back("[" + section + "]");
      appended.insert(appended.end(), lines.begin(), lines.end());
    }
  }
  if (added.empty()) return added;

  // From the last insertion point to the first, so the earlier points stay valid.
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // With points 3 and 9, the lines at 9 go in first; starting at 3 would shift the other place
  // beyond 9.
  for (auto& [at, lines] : insertions) user.lines.insert(user.lines.begin() + at, lines.begin(), lines.end());
  user.lines.insert(user.lines.end(), appended.begin(), appended.end());

  std::filesystem::path backup = user_ini;
  backup += ".bak_" + platform::local_time_text(platform::now_seconds(), "%Y%m%d_%H%M%S");
  // The backup comes before the write, so a failure here leaves the user's file as it was.
  try {
    copy_with_times(user_ini, backup);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Failure("FileError", "控え（" + backup.filename().string() + "）を作れません: " +
                                   system_message(e.code().value()));
  }

  const std::string eol = user.crlf ? "\r\n" : "\n";
  std::string out = user.bom ? "\xEF\xBB\xBF" : "";
  out += join(user.lines, eol);
  // `join` puts breaks only between lines. A file that had no final break stays so after
  // insertions, but gains one when a section was appended.
  if (user.final_newline || !appended.empty()) out += eol;
  platform::write_file_atomically(user_ini, out);
  return added;
}

}  // namespace quarvel::installer

// The INI dialect of the settings files: sections, "key = value" or "key: value" entries, whole-line
// comments, indented continuation lines, repeated sections and keys merged, and a DEFAULT section
// whose entries count in every other section. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::settings {

struct IniEntry {
  std::string key;  // lower-cased
  std::string value;
};

// One section's entries after merging: each key once, at the place it first appeared, holding the
// value it was given last.
struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;

  // The entry of `key`, or null.
  const IniEntry* find(std::string_view key) const;
  // Sets `key` to `value`, keeping the key's first place.
  void put(std::string key, std::string value);
};

struct IniFile {
  std::vector<IniSection> sections;  // in the order they first appeared, DEFAULT excluded
  IniSection defaults;               // entries of the DEFAULT section

  bool has_section(std::string_view name) const;
  // The entries of a section as it is read: the DEFAULT entries first, then the section's own,
  // a key of the section replacing the DEFAULT value. Empty when the section does not exist.
  std::vector<IniEntry> items(std::string_view name) const;
};

// Parses INI text (without byte-order mark). Lines that cannot be parsed are skipped and described,
// one text each, in `errors` ("12 行目: ..."); everything else is still used.
IniFile parse_ini(std::string_view text, std::vector<std::string>& errors);

// Splits text into lines at CR LF, LF or CR. A line end after the last line adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quarvel::settings

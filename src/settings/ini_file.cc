#include "settings/ini_file.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/unicode.h"

namespace quarvel::settings {
namespace {

// Number of white-space characters that open the line: its indentation in characters.
std::size_t indent_of(std::string_view line) {
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t n = static_cast<int32_t>(line.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    UChar32 c;
    int32_t before = i;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      i = before;
      break;
    }
    ++count;
  }
  return count;
}

bool is_comment(std::string_view stripped) {
  return !stripped.empty() && (stripped.front() == ';' || stripped.front() == '#');
}

// "[name]" possibly followed by other text: the name runs to the last "]".
bool section_header(std::string_view stripped, std::string& name) {
  if (stripped.size() < 3 || stripped.front() != '[') return false;
  std::size_t close = stripped.rfind(']');
  if (close == std::string_view::npos || close < 2) return false;
  name = std::string(stripped.substr(1, close - 1));
  return true;
}

std::string join_value(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Blank lines after the last text belong to no value.
  std::string_view t = trim(joined);
  return std::string(std::string_view(joined).substr(0, t.empty() ? 0 : t.data() + t.size() - joined.data()));
}

}  // namespace

const IniEntry* IniSection::find(std::string_view key) const {
  for (const IniEntry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void IniSection::put(std::string key, std::string value) {
  for (IniEntry& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries.push_back({std::move(key), std::move(value)});
}

bool IniFile::has_section(std::string_view name) const {
  return std::any_of(sections.begin(), sections.end(),
                     [&](const IniSection& s) { return s.name == name; });
}

std::vector<IniEntry> IniFile::items(std::string_view name) const {
  auto it = std::find_if(sections.begin(), sections.end(),
                         [&](const IniSection& s) { return s.name == name; });
  if (it == sections.end()) return {};
  IniSection merged = defaults;
  for (const IniEntry& e : it->entries) merged.put(e.key, e.value);
  return merged.entries;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

IniFile parse_ini(std::string_view text, std::vector<std::string>& errors) {
  IniFile file;
  // The section being filled: an index into file.sections, or -1 for DEFAULT; none before the
  // first header.
  std::optional<long> current;
  auto section = [&](long i) -> IniSection& { return i < 0 ? file.defaults : file.sections[i]; };

  // The entry that indented lines continue. Its value lines are joined when it is settled.
  struct OpenValue {
    long section;
    std::string key;
    std::vector<std::string> lines;
  };
  std::optional<OpenValue> open;
  auto settle = [&] {
    if (open) section(open->section).put(open->key, join_value(open->lines));
    open.reset();
  };
  std::size_t indent_level = std::numeric_limits<std::size_t>::max();

  std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    std::string_view line = lines[number - 1];
    std::string_view stripped = trim(line);
    if (stripped.empty() || is_comment(stripped)) {
      // A blank line inside a value is kept (trailing ones are dropped when it is joined); a
      // comment line is skipped without ending the value.
      if (stripped.empty() && open) open->lines.emplace_back();
      continue;
    }
    std::size_t indent = indent_of(line);
    if (current && open && indent > indent_level) {
      open->lines.emplace_back(stripped);
      continue;
    }
    indent_level = indent;
    std::string name;
    if (section_header(stripped, name)) {
      settle();
      if (name == "DEFAULT") {
        current = -1;
      } else {
        auto it = std::find_if(file.sections.begin(), file.sections.end(),
                               [&](const IniSection& s) { return s.name == name; });
        if (it == file.sections.end()) {
          file.sections.push_back({name, {}});
          it = file.sections.end() - 1;
        }
        current = it - file.sections.begin();
      }
      continue;
    }
    std::size_t sep = stripped.find_first_of("=:");
    std::string key =
        sep == std::string_view::npos ? std::string() : to_lower(trim(stripped.substr(0, sep)));
    if (!current || key.empty()) {
      errors.push_back(std::to_string(number) + " 行目: " + std::string(stripped));
      continue;
    }
    settle();
    // The key takes its place now, so that a later repetition keeps this position.
    section(*current).put(key, std::string());
    open = OpenValue{*current, key, {std::string(trim(stripped.substr(sep + 1)))}};
  }
  settle();
  return file;
}

}  // namespace quarvel::settings

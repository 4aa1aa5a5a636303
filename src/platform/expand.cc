// Environment references in paths and settings, the same on every system: only the home folder and
// the variables come from the system.
#include <cctype>
#include <optional>
#include <utility>

#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// The reference that starts at `i`: its replacement and the length it replaces, or nothing.
std::optional<std::pair<std::string, std::size_t>> reference_at(std::string_view s, std::size_t i) {
  std::size_t name_begin, name_end, end;
  if (s[i] == '%') {
    name_begin = i + 1;
    name_end = s.find('%', name_begin);
    if (name_end == std::string_view::npos) return std::nullopt;
    end = name_end + 1;
  } else if (i + 1 < s.size() && s[i + 1] == '{') {
    name_begin = i + 2;
    name_end = s.find('}', name_begin);
    if (name_end == std::string_view::npos) return std::nullopt;
    end = name_end + 1;
  } else {
    name_begin = name_end = i + 1;
    while (name_end < s.size() && (std::isalnum(static_cast<unsigned char>(s[name_end])) || s[name_end] == '_')) {
      ++name_end;
    }
    end = name_end;
  }
  if (name_end == name_begin) return std::nullopt;
  std::optional<std::string> value = env_value(std::string(s.substr(name_begin, name_end - name_begin)));
  return std::pair{value ? *value : std::string(s.substr(i, end - i)), end - i};
}

}  // namespace

std::string expand_references(std::string_view text) {
  std::string path(text);
  if (path == "~" || path.starts_with("~/")) path = path_text(home_folder().string()) + path.substr(1);
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '%' || path[i] == '$') {
      if (auto ref = reference_at(path, i)) {
        out += ref->first;
        i += ref->second;
        continue;
      }
    }
    out += path[i++];
  }
  return out;
}

}  // namespace quarvel::platform

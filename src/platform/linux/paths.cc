#include "platform/paths.h"

#include <glib.h>
#include <unicode/utf8.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/unicode.h"

namespace quarvel::platform {

std::filesystem::path program_folder() {
  if (auto home = env_value("QUARVEL_HOME"); home && !home->empty()) {
    return std::filesystem::path(*home);
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path data_folder() { return data_folder_beside(program_folder()); }

std::filesystem::path data_folder_beside(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "_internal", ec)) return folder / "_internal";
  return folder;
}

std::filesystem::path home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path documents_folder() {
  std::error_code ec;
  // GLib reads the desktop's user-dirs.dirs, as every desktop program does.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      dir && *dir && std::filesystem::is_directory(dir, ec)) {
    return dir;
  }
  const std::filesystem::path home = home_folder();
  if (std::filesystem::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string normalize_path(std::string_view path) {
  // On Linux "/" is the only separator; "\" is an ordinary character of a name.
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool is_windows() { return false; }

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
  if (path == "~" || path.starts_with("~/")) path = home_folder().string() + path.substr(1);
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

namespace {

constexpr char32_t ESCAPE_BASE = 0xEF00;

bool is_escape(char32_t c) { return c >= ESCAPE_BASE + 0x80 && c <= ESCAPE_BASE + 0xFF; }

// The escapes U+EF80..U+EFFF are encoded as EE BE xx or EE BF xx; text without those lead bytes
// holds none, which is almost every path.
bool may_hold_escape(std::string_view text) {
  return text.find("\xEE\xBE") != std::string_view::npos ||
         text.find("\xEE\xBF") != std::string_view::npos;
}

}  // namespace

std::string path_text(const std::string& os_bytes) {
  if (is_valid_utf8(os_bytes) && !may_hold_escape(os_bytes)) {
    return os_bytes;  // the usual case: nothing to escape
  }
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(os_bytes.data());
  const int32_t n = static_cast<int32_t>(os_bytes.size());
  for (int32_t i = 0; i < n;) {
    int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && !is_escape(static_cast<char32_t>(c))) {
      out.append(os_bytes, from, i - from);
      continue;
    }
    // Every byte of a broken sequence, or of a character that looks like an escape, is escaped.
    for (int32_t k = from; k < i; ++k) append_utf8(out, ESCAPE_BASE + p[k]);
  }
  return out;
}

std::string os_path(std::string_view text) {
  if (!may_hold_escape(text)) return std::string(text);
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_escape(static_cast<char32_t>(c))) {
      out += static_cast<char>(c - ESCAPE_BASE);
    } else {
      out.append(text.substr(from, i - from));
    }
  }
  return out;
}

std::string readable_name(std::string_view text) {
  std::string bytes = os_path(text);
  if (is_valid_utf8(bytes)) return bytes;
  if (auto sjis = decode_cp932(bytes, Errors::strict)) return *sjis;
  return to_valid_utf8(bytes);
}

std::string path_key(std::string_view path) { return std::string(path); }

}  // namespace quarvel::platform

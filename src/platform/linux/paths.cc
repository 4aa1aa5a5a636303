/*
 * Finds the folders the program works with and translates file names between raw system bytes and
 * UTF-8 text. path_text makes valid UTF-8 of a name by mapping each byte it cannot keep to a
 * private code point, and os_path maps those back, so a name that is not UTF-8 still leads to its
 * file. readable_name builds on os_path but gives text for display, which no longer has to lead
 * back to the file. The folder lookups fall through from an environment variable or desktop
 * setting to plainer defaults.
 */
#include "platform/paths.h"

#include <glib.h>
#include <unicode/utf8.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/unicode.h"
#include "platform/path_rules.h"

namespace quarvel::platform {

std::filesystem::path program_folder() {
  // An empty QUARVEL_HOME counts as unset; otherwise the folder holding the running executable is
  // used.
  if (auto home = env_value("QUARVEL_HOME"); home && !home->empty()) {
    return std::filesystem::path(*home);
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // Skips argv[0], the program itself, so argc must be at least 1.
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path tells the caller that the link could not be read; program_folder falls back to
  // the current folder instead.
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return *home;
  // The user database covers sessions started without HOME.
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
  // Copied at once, because a later setenv may invalidate the pointer from getenv. An empty
  // variable gives an empty string, an unset one gives nothing.
  return std::string(v);
}

void set_env_value(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string normalize_path(std::string_view path) { return posix_normalize_path(path); }

bool is_windows() { return false; }

std::string program_file_name(std::string_view name) { return std::string(name); }

namespace {

// Byte b is escaped as ESCAPE_BASE + b. Only 0x80 to 0xFF occur, since an ASCII byte is always a
// whole character and never part of a broken sequence.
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
  // Valid UTF-8 alone is not enough: a real U+EF80 in a name must be escaped too, or os_path would
  // turn it into the single byte 0x80.
  if (is_valid_utf8(os_bytes) && !may_hold_escape(os_bytes)) {
    return os_bytes;  // the usual case: nothing to escape
  }
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(os_bytes.data());
  const int32_t n = static_cast<int32_t>(os_bytes.size());
  for (int32_t i = 0; i < n;) {
    int32_t from = i;
    UChar32 c;
    // Moves i past one character or one broken sequence, and sets c negative for the latter. The
    // name "caf" plus byte E9 thus becomes "caf" plus U+EFE9.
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

std::filesystem::path os_path(std::string_view text) {
  if (!may_hold_escape(text)) return std::filesystem::path(text);
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_escape(static_cast<char32_t>(c))) {
      // Undoes path_text: U+EFE9 minus 0xEF00 is 0xE9, written as one raw byte.
      out += static_cast<char>(c - ESCAPE_BASE);
    } else {
      out.append(text.substr(from, i - from));
    }
  }
  return out;
}

std::string readable_name(std::string_view text) {
  std::string bytes = os_path(text).string();
  if (is_valid_utf8(bytes)) return bytes;
  // Strict decoding rejects the whole name on one bad byte, so the replacement below stays the
  // last resort. U+EF83 followed by "e" is restored to bytes 83 65, which CP932 reads as "テ".
  if (auto sjis = decode_cp932(bytes, Errors::strict)) return *sjis;
  return to_valid_utf8(bytes);
}

// Names that differ only in case are different files here, so the key is the path unchanged.
std::string path_key(std::string_view path) { return std::string(path); }

const char* path_collation() { return "BINARY"; }

}  // namespace quarvel::platform

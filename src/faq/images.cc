#include "faq/images.h"

#include <glib.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "faq/store.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarvel::faq {
namespace {

using json = nlohmann::json;

constexpr const char* MD_IMAGE = R"((!\[[^\]]*\]\(\s*)([^)\s]+)((?:\s+=[^)]*)?\s*\)))";
constexpr const char* IMG_TAG = R"((<img\b[^>]*?\bsrc\s*=\s*)(["']?)([^"'\s>]+)(\2))";
constexpr const char* CODE_SPAN = R"((`+)[^`\n]*?\1)";

// Compiled once; a RegexPattern is safe to share between threads, each call makes its own matcher.
const icu::RegexPattern& pattern(const char* source, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  auto* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), flags, parse, status);
  if (U_FAILURE(status))
    throw Failure("FormatError", std::string("正規表現を作れません: ") + u_errorName(status));
  return *p;
}
const icu::RegexPattern& md_image() {
  static const icu::RegexPattern& p = pattern(MD_IMAGE, 0);
  return p;
}
const icu::RegexPattern& img_tag() {
  static const icu::RegexPattern& p = pattern(IMG_TAG, UREGEX_CASE_INSENSITIVE);
  return p;
}
const icu::RegexPattern& code_span() {
  static const icu::RegexPattern& p = pattern(CODE_SPAN, 0);
  return p;
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_remote(std::string_view src) {
  return starts_with_ci(src, "data:") || starts_with_ci(src, "http:") ||
         starts_with_ci(src, "https:") || starts_with_ci(src, "mailto:");
}

bool is_absolute(std::string_view src) {
  if (starts_with_ci(src, "file:")) return true;
  if (src.size() >= 3 && std::isalpha(static_cast<unsigned char>(src[0])) && src[1] == ':' &&
      (src[2] == '/' || src[2] == '\\')) {
    return true;
  }
  return src.starts_with("\\\\") || src.starts_with("/");
}

// One of the two image patterns over `piece`: `source_group` holds the source; the match is
// rebuilt from its groups with the new source in place.
std::string replace_sources(const std::string& piece, const icu::RegexPattern& re, int source_group,
                            int groups, const std::function<std::string(const std::string&)>& fn) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(piece);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(re.matcher(input, status));
  if (U_FAILURE(status)) return piece;
  icu::UnicodeString out;
  int32_t last = 0;
  bool changed = false;
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t start = m->start(status), end = m->end(status);
    const std::string src = utf8(m->group(source_group, status));
    const std::string replacement = fn(src);
    out.append(input, last, start - last);
    if (replacement.empty() || replacement == src) {
      out.append(input, start, end - start);
    } else {
      changed = true;
      for (int g = 1; g <= groups; ++g) {
        if (g == source_group) {
          out.append(icu::UnicodeString::fromUTF8(replacement));
        } else {
          out.append(m->group(g, status));
        }
      }
    }
    last = end;
  }
  if (!changed) return piece;
  out.append(input, last, input.length() - last);
  return utf8(out);
}

std::string map_piece(const std::string& piece,
                      const std::function<std::string(const std::string&)>& fn) {
  const std::string once = replace_sources(piece, md_image(), 2, 3, fn);
  return replace_sources(once, img_tag(), 3, 4, fn);
}

// Code spans stay as written; the text around them is searched for images.
std::string map_chunk(const std::string& chunk,
                      const std::function<std::string(const std::string&)>& fn) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(chunk);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(code_span().matcher(input, status));
  if (U_FAILURE(status)) return chunk;
  std::string out;
  int32_t last = 0;
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t start = m->start(status), end = m->end(status);
    out += map_piece(utf8(icu::UnicodeString(input, last, start - last)), fn);
    out += utf8(icu::UnicodeString(input, start, end - start));
    last = end;
  }
  out += map_piece(utf8(icu::UnicodeString(input, last, input.length() - last)), fn);
  return out;
}

bool is_fence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::string_view rest = line.substr(i);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

std::string mime_type(const std::filesystem::path& file) {
  const std::string ext = to_lower(platform::path_text(file.extension().string()));
  for (auto [e, type] : IMAGE_TYPES) {
    if (ext == e) return type;
  }
  return {};
}

// image_data for a path that is already resolved.
json image_of_path(const std::string& path, std::string_view given) {
  const std::filesystem::path file = platform::os_path(path);
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(file, ec)) {
    return {{"ok", false},
            {"message", "画像が見つかりません: " + (path.empty() ? std::string(given) : path)}};
  }
  const std::string mime = mime_type(file);
  if (mime.empty()) {
    return {{"ok", false},
            {"message", "画像として扱えない拡張子です: " +
                            to_lower(platform::path_text(file.extension().string()))}};
  }
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return {{"ok", false}, {"message", "画像を読めません: " + ec.message()}};
  if (size > IMAGE_MAX) {
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    return {{"ok", false}, {"message", "画像が大きすぎます（" + std::string(mb) + "MB）: " + path}};
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof())
    return {{"ok", false}, {"message", "画像を読めません: " + system_message(errno)}};
  const std::string raw = bytes.str();
  if (raw.size() != size)
    return {{"ok", false}, {"message", "画像を読めません: 読んでいる間に大きさが変わりました"}};
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  std::string data = "data:" + mime + ";base64," + b64;
  g_free(b64);
  return {{"ok", true}, {"path", path}, {"data", std::move(data)}};
}

// Whether path text `inner` lies inside folder `outer` (both normalised).
bool inside(const std::string& inner, const std::string& outer) {
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

}  // namespace

std::string path_from_url(std::string_view text_in) {
  const std::string text(trim(text_in));
  if (text.empty()) return {};
  if (!starts_with_ci(text, "file:")) return platform::normalize_path(settings::expand(text));
  gchar* host = nullptr;
  gchar* path = nullptr;
  std::string out;
  if (g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, nullptr, &path,
                  nullptr, nullptr, nullptr)) {
    gchar* decoded = g_uri_unescape_string(path, nullptr);
    std::string local = platform::path_text(decoded ? decoded : path);
    g_free(decoded);
    const std::string server = host ? host : "";
    if (platform::is_windows() && local.size() >= 3 && local[0] == '/' &&
        std::isalpha(static_cast<unsigned char>(local[1])) && local[2] == ':') {
      local.erase(0, 1);
    }
    // "localhost" names this machine; any other host is a network share.
    if (!server.empty() && to_lower(server) != "localhost") {
      out = "//" + server + platform::normalize_path(local.empty() ? "/" : local);
    } else {
      out = platform::normalize_path(local.empty() ? "/" : local);
    }
  } else {
    // Not a well-formed URL: what follows the scheme is taken as the path.
    out = platform::normalize_path(text.substr(5));
  }
  g_free(path);
  g_free(host);
  return out;
}

json image_data(std::string_view url_or_path) {
  return image_of_path(path_from_url(url_or_path), url_or_path);
}

std::optional<std::string> local_file(std::string_view src_in, const std::filesystem::path& base) {
  if (is_remote(src_in)) return std::nullopt;
  if (is_absolute(src_in)) return path_from_url(src_in);
  std::string src(src_in);
  for (char& c : src) {
    if (c == '\\') c = '/';
  }
  if (src.starts_with("./")) src.erase(0, 2);
  if (src.find('%') != std::string::npos) src = path_from_url(src);
  const std::string base_text = platform::path_text(base.string());
  if (src.starts_with('/')) return platform::normalize_path(src);
  return platform::normalize_path(base_text + "/" + src);
}

std::string data_of(const std::string& path) {
  const json r = image_of_path(path, path);
  return r["ok"].get<bool>() ? r["data"].get<std::string>() : std::string();
}

std::string map_images(std::string_view text,
                       const std::function<std::string(const std::string&)>& fn) {
  std::vector<std::string> out;
  std::vector<std::string> chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    out.push_back(map_chunk(join(chunk, "\n"), fn));
    chunk.clear();
  };
  bool in_fence = false;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = text.find('\n', i);
    const std::string line(
        text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (in_fence) {
      out.push_back(line);
      if (is_fence(line)) in_fence = false;
    } else if (is_fence(line)) {
      flush();
      out.push_back(line);
      in_fence = true;
    } else {
      chunk.push_back(line);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  flush();
  return join(out, "\n");
}

std::string embed_images(std::string_view text, std::optional<std::filesystem::path> base_in) {
  const std::filesystem::path base = base_in ? *base_in : image_base();
  return map_images(text, [&](const std::string& src) -> std::string {
    const std::optional<std::string> file = local_file(src, base);
    return file ? data_of(*file) : std::string();
  });
}

std::string adopt_images(std::string_view text, const std::filesystem::path& md_dir) {
  const std::filesystem::path base = image_base();
  const std::string folder = platform::normalize_path(platform::path_text(md_dir.string()));
  return map_images(text, [&](const std::string& src) -> std::string {
    if (is_remote(src) || is_absolute(src)) return {};
    const std::optional<std::string> shared = local_file(src, base);
    std::error_code ec;
    if (shared && std::filesystem::exists(platform::os_path(*shared), ec)) return {};
    const std::optional<std::string> beside = local_file(src, md_dir);
    // A file brought in from elsewhere may only bring the images that came with it: a source that
    // climbs out of its folder is left as written.
    if (!beside || !inside(*beside, folder)) return {};
    return data_of(*beside);
  });
}

}  // namespace quarvel::faq

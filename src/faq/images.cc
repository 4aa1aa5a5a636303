#include "faq/images.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/failure.h"
#include "common/unicode.h"
#include "faq/store.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarvel::faq {
namespace {

using json = nlohmann::json;

constexpr const char* MD_IMAGE = R"((!\[[^\]]*\]\(\s*)([^)\s]+)((?:\s+=[^)]*)?\s*\)))";
constexpr const char* IMG_TAG = R"((<img\b[^>]*?\bsrc\s*=\s*)(["']?)([^"'\s>]+)(\2))";
constexpr const char* CODE_SPAN = R"((`+)[^`\n]*?\1)";

// Compiled once; compiled PCRE2 code is safe to share between threads, each search has its own
// match data. Patterns see UTF-8 with Unicode classes (\s, \b), and text that is not valid
// UTF-8 is searched rather than refused.
const pcre2_code* pattern(const char* source, uint32_t flags) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* p = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | flags, &error, &offset, nullptr);
  if (p == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw Failure("FormatError", std::string("正規表現を作れません: ") + reinterpret_cast<const char*>(message));
  }
  return p;
}
const pcre2_code* md_image() {
  static const pcre2_code* p = pattern(MD_IMAGE, 0);
  return p;
}
const pcre2_code* img_tag() {
  static const pcre2_code* p = pattern(IMG_TAG, PCRE2_CASELESS);
  return p;
}
const pcre2_code* code_span() {
  static const pcre2_code* p = pattern(CODE_SPAN, 0);
  return p;
}

// The byte ranges of one match: the whole match, then each group (empty when a group took no part).
using Groups = std::vector<std::string_view>;

// Calls `fn` for each match of `re` in `text`, left to right. False when matching failed (its
// budget ran out), in which case the caller keeps the text as it was.
bool each_match(const pcre2_code* re, std::string_view text, const std::function<void(const Groups&)>& fn) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(re, nullptr), pcre2_match_data_free);
  if (!data) return false;
  PCRE2_SIZE at = 0;
  while (at <= text.size()) {
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return true;
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    Groups groups;
    for (uint32_t g = 0; g < pairs; ++g) {
      groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::string_view() : text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    fn(groups);
    if (ov[1] <= ov[0]) return true;  // none of these patterns matches empty text; never loop on one
    at = ov[1];
  }
  return true;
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
std::string replace_sources(const std::string& piece, const pcre2_code* re, int source_group,
                            int groups, const std::function<std::string(const std::string&)>& fn) {
  std::string out;
  std::size_t last = 0;
  bool changed = false;
  const bool ok = each_match(re, piece, [&](const Groups& m) {
    const auto start = static_cast<std::size_t>(m[0].data() - piece.data());
    const std::string src(m[static_cast<std::size_t>(source_group)]);
    const std::string replacement = fn(src);
    out.append(piece, last, start - last);
    if (replacement.empty() || replacement == src) {
      out += m[0];
    } else {
      changed = true;
      for (int g = 1; g <= groups; ++g) out += g == source_group ? std::string_view(replacement) : m[static_cast<std::size_t>(g)];
    }
    last = start + m[0].size();
  });
  if (!ok || !changed) return piece;
  out.append(piece, last);
  return out;
}

std::string map_piece(const std::string& piece,
                      const std::function<std::string(const std::string&)>& fn) {
  const std::string once = replace_sources(piece, md_image(), 2, 3, fn);
  return replace_sources(once, img_tag(), 3, 4, fn);
}

// Code spans stay as written; the text around them is searched for images.
std::string map_chunk(const std::string& chunk,
                      const std::function<std::string(const std::string&)>& fn) {
  std::string out;
  std::size_t last = 0;
  const bool ok = each_match(code_span(), chunk, [&](const Groups& m) {
    const auto start = static_cast<std::size_t>(m[0].data() - chunk.data());
    out += map_piece(chunk.substr(last, start - last), fn);
    out += m[0];
    last = start + m[0].size();
  });
  if (!ok) return chunk;
  out += map_piece(chunk.substr(last), fn);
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

bool skip_past(std::string_view& s, std::string_view end) {
  const std::size_t at = s.find(end);
  if (at == std::string_view::npos) return false;
  s.remove_prefix(at + end.size());
  return true;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
}

// An SVG file opens, after an optional byte-order mark, XML declaration, comments and document type,
// with its svg element.
bool looks_like_svg(std::string_view s) {
  s = s.substr(0, 4096);
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (true) {
    skip_blanks(s);
    if (s.starts_with("<?xml")) {
      if (!skip_past(s, "?>")) return false;
    } else if (s.starts_with("<!--")) {
      if (!skip_past(s, "-->")) return false;
    } else if (s.starts_with("<!DOCTYPE") || s.starts_with("<!doctype")) {
      if (!skip_past(s, ">")) return false;
    } else {
      break;
    }
  }
  return s.size() > 4 && s.starts_with("<svg") &&
         (s[4] == ' ' || s[4] == '>' || s[4] == '/' || s[4] == '\t' || s[4] == '\r' || s[4] == '\n');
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
  // The name only claims a type; what goes into an answer must be a picture by its content.
  const std::string sniffed = image_type_of(raw);
  if (sniffed.empty()) return {{"ok", false}, {"message", "画像ではない内容です: " + path}};
  std::string data = "data:" + sniffed + ";base64," + platform::base64_encode(raw);
  return {{"ok", true}, {"path", path}, {"data", std::move(data)}};
}

// Whether path text `inner` lies inside folder `outer` (both normalised).
bool inside(const std::string& inner, const std::string& outer) { return platform::path_under(inner, outer); }

// The data URL of the image file at `path` for a file that leaves this machine or comes into the
// FAQ from elsewhere: never through a link (its name would lend the target an image's extension),
// and, when `within` is given, only a file that really lies inside that folder. "" otherwise.
std::string real_image_data(const std::string& path, const std::optional<std::filesystem::path>& within) {
  const std::filesystem::path file = platform::os_path(path);
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular) return {};
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  if (ec) return {};
  if (within) {
    // Every step below the folder must be what its name says: a link on the way resolves elsewhere.
    const std::filesystem::path folder = std::filesystem::canonical(*within, ec);
    if (ec) return {};
    const std::filesystem::path rel = file.lexically_relative(within->lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return {};
    if ((folder / rel).lexically_normal() != real) return {};
  }
  const json r = image_of_path(platform::path_text(real.string()), path);
  return r["ok"].get<bool>() ? r["data"].get<std::string>() : std::string();
}

}  // namespace

std::string image_type_of(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 18 && b.starts_with("BM")) {
    // The size of the header that follows the file header tells a bitmap from text that begins "BM".
    const unsigned dib = static_cast<unsigned char>(b[14]) | static_cast<unsigned char>(b[15]) << 8 |
                         static_cast<unsigned>(static_cast<unsigned char>(b[16])) << 16 |
                         static_cast<unsigned>(static_cast<unsigned char>(b[17])) << 24;
    if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124) return "image/bmp";
  }
  if (b.size() >= 6 && b.starts_with(std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0)) {
    return "image/x-icon";
  }
  if (looks_like_svg(b)) return "image/svg+xml";
  return {};
}

std::string path_from_url(std::string_view text_in) {
  const std::string text(trim(text_in));
  if (text.empty()) return {};
  if (!starts_with_ci(text, "file:")) return platform::normalize_path(settings::expand(text));
  std::string out;
  if (const std::optional<platform::UrlParts> parts = platform::split_url(text)) {
    std::string local = platform::path_text(parts->path);
    const std::string& server = parts->host;
    if (platform::is_windows() && local.size() >= 3 && local[0] == '/' &&
        std::isalpha(static_cast<unsigned char>(local[1])) && local[2] == ':') {
      local.erase(0, 1);
    }
    // "localhost" names this machine; any other host is a network share.
    if (!server.empty() && to_lower(server) != "localhost") {
      // Two separators, then the server and the share: //server/share, or \\server\share on Windows.
      out = std::string(2, platform::path_separator()) + server + platform::normalize_path(local.empty() ? "/" : local);
    } else {
      out = platform::normalize_path(local.empty() ? "/" : local);
    }
  } else {
    // Not a well-formed URL: what follows the scheme is taken as the path.
    out = platform::normalize_path(text.substr(5));
  }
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
    return file ? real_image_data(*file, std::nullopt) : std::string();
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
    return real_image_data(*beside, md_dir);
  });
}

}  // namespace quarvel::faq

// Images in FAQ answers: a local image as a data URL for the page, and the walk over the image
// references of an answer (outside code) that embeds local images on export and adopts the images
// that came beside an imported Markdown file. No image file is ever written. Pure functions of the
// file system; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::faq {

// Lower-case extension (dot included) and its MIME type.
inline constexpr std::pair<const char*, const char*> IMAGE_TYPES[] = {
    {".png", "image/png"},     {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},     {".webp", "image/webp"}, {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}};

// The largest image accepted, in bytes (12 MiB); a file of exactly this size is accepted.
inline constexpr std::uintmax_t IMAGE_MAX = 12582912;

// The MIME type of IMAGE_TYPES that `bytes` are by their content (their first bytes; for SVG the
// opening element), or "" when they are no such image.
std::string image_type_of(std::string_view bytes);

// A local path from a plain path (expanded and normalised) or a file URL (percent-decoded; a host
// part other than localhost makes a network path). "" for "".
std::string path_from_url(std::string_view text);

// {ok, path, data} with the image as a data URL, or {ok: false, message} (also when the file's
// content is not an image of IMAGE_TYPES, whatever its name says).
nlohmann::json image_data(std::string_view url_or_path);

// The local file an image source refers to, resolved against `base`; nothing for remote sources.
std::optional<std::string> local_file(std::string_view src, const std::filesystem::path& base);

// The data URL of an image file, or "" when it is missing or not an acceptable image.
std::string data_of(const std::string& path);

// Calls `fn` with the source of every Markdown image and image tag outside fenced blocks and code
// spans; a non-empty result different from the source replaces it, everything else stays as it was.
std::string map_images(std::string_view text,
                       const std::function<std::string(const std::string&)>& fn);

// The answer with every local image replaced by its data URL, where the file is an image by its
// content and not a link; other references stay as written. `base` defaults to the image base
// folder.
std::string embed_images(std::string_view text,
                         std::optional<std::filesystem::path> base = std::nullopt);

// The answer of an entry read from a Markdown file in `md_dir`, with relative images that are
// missing from the image base folder but really lie inside `md_dir` (no link on the way) and are
// images by their content replaced by their data URLs.
std::string adopt_images(std::string_view text, const std::filesystem::path& md_dir);

}  // namespace quarvel::faq

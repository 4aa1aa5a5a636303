// Base64 and the parts of a URL, done by a library the system already carries (GLib on Linux,
// the Windows API on Windows) rather than by hand. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// Base64 of `bytes`: the standard alphabet, padded with "=", on one line.
std::string base64_encode(std::string_view bytes);

// The bytes that Base64 `text` stands for. Meant for text that is known to be well formed (the
// caller checks a text from outside first); what a broken text gives is unspecified.
std::string base64_decode(std::string_view text);

// A URL taken apart: its host ("" when it has none) and its path with the %XX escapes decoded (as
// written when an escape cannot be decoded). Nothing when `url` is not a well-formed URL.
struct UrlParts {
  std::string host;
  std::string path;
};
std::optional<UrlParts> split_url(const std::string& url);

}  // namespace quarvel::platform

// Base64 through the system's CryptoAPI, URLs through the shell's URL functions.
#include "platform/codec.h"

#include <windows.h>
#include <shlwapi.h>
#include <wincrypt.h>

#include "platform/windows/wide.h"

namespace quarvel::platform {

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD n = 0;
  // Called without a buffer, this only reports the size needed, counting the terminating null; the
  // second call writes the text and sets n to the length without it.
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &n)) return {};
  out.resize(n);
  while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.empty()) return {};
  DWORD n = 0;
  // Measures first, then decodes below. Text that is not valid Base64 gives an empty string, the
  // same result as empty input.
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr)) {
    return {};
  }
  std::string out(n, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr)) {
    return {};
  }
  out.resize(n);
  return out;
}

std::optional<UrlParts> split_url(const std::string& url) {
  // scheme ":" [ "//" host ] path [ "?" query ] [ "#" fragment ]
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  // A scheme starts with a letter; digits, plus, minus and dot are accepted only after it.
  // Anything else before the colon means this is not a URL.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string rest = url.substr(colon + 1);
  UrlParts parts;
  if (rest.starts_with("//")) {
    // The search starts behind the two slashes, and the delimiter stays in `rest`: "//host/a?b"
    // gives the host "host" and leaves "/a?b". A port stays part of the host.
    const std::size_t end = rest.find_first_of("/?#", 2);
    parts.host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  // Query and fragment are cut off before decoding, so an escaped %3F or %23 becomes a plain
  // character of the path instead of ending it.
  const std::string escaped = rest.substr(0, rest.find_first_of("?#"));
  std::wstring wide = widen(escaped);
  if (!wide.empty()) {
    // Unescaping works on the UTF-16 units; the escapes stand for UTF-8 bytes, so they are
    // decoded one byte per unit first and the bytes read as UTF-8 after.
    std::string bytes;
    bool broken = false;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '%') {
        // The length test comes before each digit is read, so an escape cut short at the end, such
        // as "%4", counts as broken.
        if (i + 2 >= escaped.size() + 0 || !std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) ||
            i + 2 >= escaped.size() + 1 || !std::isxdigit(static_cast<unsigned char>(escaped[i + 2]))) {
          broken = true;
          break;
        }
        bytes += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
      } else {
        bytes += escaped[i];
      }
    }
    // One bad escape or a decoded zero byte keeps the entire path as written, never half decoded:
    // "a%20b%zz" stays as it is.
    parts.path = broken || bytes.find('\0') != std::string::npos ? escaped : bytes;
  }
  return parts;
}

}  // namespace quarvel::platform

// Decoding of the legacy and UTF-16 encodings that Japanese files use, into UTF-8, through ICU's
// converters. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

enum class Errors {
  strict,   // any invalid or unassigned sequence makes the decoding fail
  replace,  // each one becomes U+FFFD and decoding goes on
};

// UTF-16 of the given byte order. An odd trailing byte or an unpaired surrogate is invalid.
std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, Errors errors);

// Windows code page 932: Shift_JIS with Microsoft's extensions, matching Microsoft's table.
std::optional<std::string> decode_cp932(std::string_view bytes, Errors errors);

// EUC-JP (JIS X 0208 and 0212, half-width katakana through SS2).
std::optional<std::string> decode_euc_jp(std::string_view bytes, Errors errors);

}  // namespace quarvel

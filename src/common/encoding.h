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

// Windows code page 932: Shift_JIS with Microsoft's extensions, matching Microsoft's table, and the
// five single bytes Windows decodes beyond it (0x80 -> U+0080, 0xA0 -> U+F8F0, 0xFD..0xFF ->
// U+F8F1..U+F8F3).
std::optional<std::string> decode_cp932(std::string_view bytes, Errors errors);

// A Windows code page by its number (1252, 1251, 936, 949, 950, ...; 932 as decode_cp932). Nothing
// when the system's converters do not know the code page.
std::optional<std::string> decode_windows_codepage(int codepage, std::string_view bytes, Errors errors);

// EUC-JP: JIS X 0208 and 0212 with the NEC and IBM extension rows. The six JIS characters whose
// Unicode mapping differs between vendors (wave dash, double vertical line, minus, cent, pound,
// not) decode as code page 932 decodes them, so the same text gives the same characters in either
// encoding.
std::optional<std::string> decode_euc_jp(std::string_view bytes, Errors errors);

// ISO-2022-JP, the 7-bit form of mail: ASCII, JIS X 0201 Roman and JIS X 0208 switched by escape
// sequences. The JIS X 0208 characters decode as in decode_euc_jp.
std::optional<std::string> decode_iso2022jp(std::string_view bytes, Errors errors);

}  // namespace quarvel

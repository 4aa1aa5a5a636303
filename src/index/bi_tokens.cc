#include "index/bi_tokens.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>

namespace quarvel::index {
namespace {

// A code point in lower-case hexadecimal without leading zeros: up to six digits held in one
// 64-bit word (first digit in the lowest byte), so a token is written with two word stores.
struct Hex {
  std::uint64_t digits;
  std::uint32_t len;
};

Hex to_hex(std::uint32_t v) {
  constexpr char HEX[] = "0123456789abcdef";
  std::uint32_t len = v >= 0x10000 ? (v >= 0x100000 ? 6 : 5)
                      : v >= 0x1000 ? 4
                      : v >= 0x100  ? 3
                      : v >= 0x10   ? 2
                                    : 1;
  std::uint64_t digits = 0;
  for (std::uint32_t i = 0; i < len; ++i, v >>= 4) {
    digits |= static_cast<std::uint64_t>(HEX[v & 0xF]) << (8 * (len - 1 - i));
  }
  return {digits, len};
}

// Hex forms of the ASCII characters, already lower-cased, since most text is made of them.
const std::array<Hex, 128> ASCII_HEX = [] {
  std::array<Hex, 128> t{};
  for (std::uint32_t c = 0; c < 128; ++c) t[c] = to_hex(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace

std::string bi_tokens(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  std::string out;
  if (n < 2) return out;
  out.reserve(text.size() * 4 + 16);
  // Tokens go into a stack buffer that is appended to the result when it fills, so that a large
  // body costs neither a huge zeroed buffer nor a copy at the end. A token is at most 15 bytes
  // with its blank; each 8-byte store may write up to 7 bytes more, which the next one overwrites.
  char buf[16384];
  char* w = buf;
  char* const flush_at = buf + sizeof buf - 40;
  int32_t i = 0;
  Hex prev{};
  bool have_prev = false;
  while (i < n) {
    Hex hex;
    if (p[i] < 0x80) {
      hex = ASCII_HEX[p[i++]];
    } else {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      hex = to_hex(static_cast<std::uint32_t>(c < 0 ? 0xFFFD : u_tolower(c)));
    }
    if (have_prev) {
      if (w > flush_at) {
        out.append(buf, w);
        w = buf;
      }
      const std::uint64_t x = (prev.digits << 8) | 'x';
      std::memcpy(w, &x, 8);
      w += prev.len + 1;
      const std::uint64_t y = (hex.digits << 8) | 'y';
      std::memcpy(w, &y, 8);
      w += hex.len + 1;
      *w++ = ' ';
    }
    prev = hex;
    have_prev = true;
  }
  if (w > buf) --w;  // the blank after the last token
  out.append(buf, w);
  return out;
}

}  // namespace quarvel::index

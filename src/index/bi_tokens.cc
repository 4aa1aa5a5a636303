#include "index/bi_tokens.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quarvel::index {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Lower-case hexadecimal without leading zeros; returns the end of what was written.
char* put_hex(char* out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = HEX[v & 0xF];
    v >>= 4;
  } while (v);
  while (n) *out++ = buf[--n];
  return out;
}

}  // namespace

std::string bi_tokens(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  std::string out;
  // Each token is at most "x" + 6 + "y" + 6 + " " = 15 bytes, one per input character.
  out.resize(static_cast<std::size_t>(n) * 15 + 16);
  char* w = out.data();
  int32_t i = 0;
  UChar32 prev = -1;
  while (i < n) {
    UChar32 c;
    if (p[i] < 0x80) {
      c = p[i++];
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else {
      U8_NEXT(p, i, n, c);
      c = c < 0 ? 0xFFFD : u_tolower(c);
    }
    if (prev >= 0) {
      if (w != out.data()) *w++ = ' ';
      *w++ = 'x';
      w = put_hex(w, static_cast<std::uint32_t>(prev));
      *w++ = 'y';
      w = put_hex(w, static_cast<std::uint32_t>(c));
    }
    prev = c;
  }
  out.resize(w - out.data());
  return out;
}

}  // namespace quarvel::index

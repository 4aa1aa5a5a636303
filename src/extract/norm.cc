#include "extract/norm.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <cstring>

#include "common/failure.h"
#include "common/unicode.h"

namespace quarvel::extract {
namespace {

// True when every byte is ASCII other than CR and NUL: such text is already normalised. Checks
// eight bytes at a time, since most indexed text (source, logs, English) takes this path.
bool plain_ascii(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte is zero in `w ^ pattern` exactly where it equals the pattern byte.
    std::uint64_t cr = w ^ (ones * '\r');
    if ((w & highs) | ((w - ones) & ~w & highs) | ((cr - ones) & ~cr & highs)) return false;
    i += 8;
  }
  for (; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || b == '\r' || b == 0) return false;
  }
  return true;
}

// CR LF and lone CR become LF; NUL goes. In place.
void fix_line_ends(std::string& s) {
  // Two memchr passes run at memory speed; find_first_of over a set does not.
  if (!std::memchr(s.data(), '\r', s.size()) && !std::memchr(s.data(), '\0', s.size())) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0') continue;
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') continue;
      c = '\n';
    }
    s[out++] = c;
  }
  s.resize(out);
}

}  // namespace

std::string norm(std::string_view text) {
  if (text.empty()) return {};
  if (plain_ascii(text)) return std::string(text);

  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string out;
  // Most text is already in NFKC; ICU's quick check proves it much faster than normalising.
  if (U_SUCCESS(status) &&
      nfkc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                             status) &&
      U_SUCCESS(status)) {
    out.assign(text);
  } else if (U_SUCCESS(status)) {
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                        nullptr, status);
  }
  if (U_FAILURE(status)) {
    throw Failure("FormatError", "文字の正規化に失敗しました", u_errorName(status));
  }
  fix_line_ends(out);
  return out;
}

}  // namespace quarvel::extract

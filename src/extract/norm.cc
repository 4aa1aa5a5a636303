#include "extract/norm.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>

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

bool fold_lookalikes(std::string& s) {
  // Every folded character is three bytes led by 0xE2 or 0xE3.
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto lead = [&](std::size_t from) {
    for (; from + 2 < n; ++from) {
      const auto b = static_cast<unsigned char>(s[from]);
      if (b == 0xE2 || b == 0xE3) return from;
    }
    return n;
  };
  std::size_t out = 0;
  bool changed = false;
  for (std::size_t at = lead(0); at < n; at = lead(i)) {
    const auto b1 = static_cast<unsigned char>(s[at + 1]);
    const auto b2 = static_cast<unsigned char>(s[at + 2]);
    std::string_view to;
    if (s[at] == '\xE3') {
      if (b1 == 0x80 && b2 == 0x9C) to = "~";  // U+301C
    } else if (b1 == 0x88) {
      if (b2 == 0x92) to = "-";                 // U+2212
      if (b2 == 0xA5) to = "\xE2\x80\x96";       // U+2225 to U+2016
    } else if (b1 == 0x80 && b2 == 0x95) {
      to = "\xE2\x80\x94";                       // U+2015 to U+2014
    }
    if (to.empty()) {
      if (changed) std::memmove(s.data() + out, s.data() + i, at + 1 - i);
      out += at + 1 - i;
      i = at + 1;
      continue;
    }
    if (changed) std::memmove(s.data() + out, s.data() + i, at - i);
    out += at - i;
    std::memcpy(s.data() + out, to.data(), to.size());
    out += to.size();
    i = at + 3;
    changed = true;
  }
  if (!changed) return false;
  std::memmove(s.data() + out, s.data() + i, n - i);
  s.resize(out + n - i);
  return true;
}

std::string norm(std::string_view text, int rules) {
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
  if (rules >= 2) fold_lookalikes(out);
  return out;
}

bool cjk_char(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||    // CJK and Kangxi radicals
         (c >= 0x3000 && c <= 0x30FF) ||    // CJK punctuation, hiragana, katakana
         (c >= 0x3100 && c <= 0x312F) ||    // bopomofo
         (c >= 0x31C0 && c <= 0x31FF) ||    // strokes, katakana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||    // extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||    // vertical and compatibility forms
         (c >= 0xFF00 && c <= 0xFF9F) ||    // full-width and half-width forms (not Hangul)
         (c >= 0xFFE0 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x3FFFF);    // supplementary ideographs
}

namespace {

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool cjk_before(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(p, 0, i, c);
  return c >= 0 && cjk_char(static_cast<char32_t>(c));
}

bool cjk_at(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c >= 0 && cjk_char(static_cast<char32_t>(c));
}

}  // namespace

bool match_form(std::string_view text, std::string& out, Anchors* anchors) {
  std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) {
    out.assign(text);
    return false;
  }
  out.clear();
  out.reserve(text.size());
  std::size_t done = 0;
  while (feed != std::string_view::npos) {
    std::size_t from = feed, to = feed + 1;
    while (from > done && blank_byte(text[from - 1])) --from;
    while (to < text.size() && blank_byte(text[to])) ++to;
    out.append(text.substr(done, from - done));
    const bool join = from > 0 && to < text.size() && cjk_before(text, from) && cjk_at(text, to);
    if (!join) out += ' ';
    if (anchors && to - from != (join ? 0u : 1u)) anchors->emplace_back(out.size(), to);
    done = to;
    feed = text.find('\n', to);
  }
  out.append(text.substr(done));
  return true;
}

bool form_matters(std::string_view term) {
  const auto* p = reinterpret_cast<const uint8_t*>(term.data());
  const auto n = static_cast<int32_t>(term.size());
  for (int32_t i = 0; i < n;) {
    if (blank_byte(term[static_cast<std::size_t>(i)])) return true;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && cjk_char(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::string match_form(std::string_view text) {
  std::string out;
  match_form(text, out);
  return out;
}

std::size_t text_offset(const Anchors& anchors, std::size_t at) {
  // The last anchor at or before `at`: from there on the two line up byte for byte.
  auto it = std::upper_bound(anchors.begin(), anchors.end(), at,
                             [](std::size_t v, const std::pair<std::size_t, std::size_t>& a) { return v < a.first; });
  if (it == anchors.begin()) return at;
  --it;
  return it->second + (at - it->first);
}

}  // namespace quarvel::extract

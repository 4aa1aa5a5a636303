/*
 * Checks, repairs, cuts and converts UTF-8 text. Scans that must judge a sequence use ICU's
 * macros, which move the index past it and give a negative code point when it is ill-formed;
 * counting and cutting only look at lead bytes and so rely on well-formed input. An ASCII prefix
 * scan lets validation, repair and lower-casing skip the slow path for plain text.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstring>

namespace quarvel {
namespace {

// Length of the leading run of ASCII bytes, eight at a time where possible.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order. The byte
    // loop below then finds the exact place: for "abcdefghijé" the result is 8 + 2 = 10.
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = static_cast<int32_t>(ascii_prefix(s));
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::size_t start = ascii_prefix(s);
  if (start == s.size()) return std::string(s);
  std::string out;
  // Some slack, since one bad byte grows into the three bytes of U+FFFD.
  out.reserve(s.size() + 16);
  out.append(s.substr(0, start));
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = static_cast<int32_t>(start);
  while (i < n) {
    int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.data() + from, i - from);
    }
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx; the others each start a character. "あa" is E3 81 82 61,
  // which counts 2.
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::string_view head_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where character n + 1 starts, never inside one: "あいう" with n = 2 is cut at
      // byte 6. The result is a view into `s`.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An ill-formed sequence is not white space, so trimming stops there and keeps it.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  // Text of white space alone has begin == n here, so the loop is skipped and the result is empty.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  if (ascii_prefix(s) == s.size()) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  // The root locale keeps the result independent of the system language, where Turkish rules would
  // map "I" differently. The length may change: "İ" takes two bytes and its lower case three.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  // Set for surrogates and values past U+10FFFF, which have no UTF-8 form.
  if (error) {
    out.append("\xEF\xBF\xBD");
  } else {
    out.append(buf, len);
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Enough for the whole result, as each code point comes from at least one byte.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string size_text(std::int64_t bytes) {
  char buf[32];
  // Units are powers of 1024: 1536 gives "1.5 KB".
  if (bytes >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576);
  } else if (bytes >= 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  }
  return buf;
}

}  // namespace quarvel

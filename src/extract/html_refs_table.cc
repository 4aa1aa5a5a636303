// Character references of HTML on Windows, decoded the way a browser reads them in text (the rules
// of Python's html.unescape): numeric references, with the code points HTML maps or forbids, and
// HTML5's named ones, the longest name that matches winning, so that the old names written without
// their semicolon work too. The table of names is generated at build time from Python's
// html.entities (html_entities.py); the Linux build uses Gumbo's tokenizer for the same work.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "extract/readers_module.h"

namespace quarvel::extract {
namespace {

struct Named {
  std::string_view name;  // with its ";" where the table has one
  std::string_view text;  // UTF-8
};

constexpr Named NAMED[] = {
#include "html_entities.inc"
};

// What HTML shows for the numbers of the C1 controls (Windows-1252's characters), and for the
// code points a reference may not name.
char32_t html_code_point(std::uint32_t n) {
  static constexpr char32_t C1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (n >= 0x80 && n <= 0x9F) return C1[n - 0x80];
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  return n;
}

bool is_digit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The longest name of the table that `text` starts with, or nullptr.
const Named* longest_name(std::string_view text) {
  // Names are at most 32 characters and never hold a blank, "<", "&" or "#".
  std::size_t limit = 0;
  while (limit < text.size() && limit < 33) {
    const char c = text[limit];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#') break;
    ++limit;
    if (c == ';') break;
  }
  for (std::size_t n = limit; n >= 2; --n) {
    const std::string_view want = text.substr(0, n);
    const auto* it = std::lower_bound(std::begin(NAMED), std::end(NAMED), want,
                                      [](const Named& e, std::string_view w) { return e.name < w; });
    if (it != std::end(NAMED) && it->name == want) return it;
  }
  return nullptr;
}

}  // namespace

std::string html_refs_decoded(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    if (i < text.size() && text[i] == '#') {
      const bool hex = i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X');
      std::size_t j = i + (hex ? 2 : 1);
      const std::size_t start = j;
      std::uint32_t n = 0;
      bool too_big = false;
      while (j < text.size() && is_digit(text[j], hex)) {
        const char c = text[j];
        const std::uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (n > 0x10FFFF) {
          too_big = true;
        } else {
          n = n * (hex ? 16 : 10) + d;
        }
        ++j;
      }
      if (j == start) {  // no digits: no reference
        out += '&';
        continue;
      }
      if (j < text.size() && text[j] == ';') ++j;
      append_utf8(out, too_big ? 0xFFFD : html_code_point(n));
      i = j;
      continue;
    }
    if (const Named* named = longest_name(text.substr(i))) {
      out.append(named->text);
      i += named->name.size();
      continue;
    }
    out += '&';
  }
  return out;
}

}  // namespace quarvel::extract

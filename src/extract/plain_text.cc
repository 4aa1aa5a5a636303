#include "extract/plain_text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>

#include "common/encoding.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "extract/budget.h"

namespace quarvel::extract {
namespace {

constexpr std::size_t HEAD_BYTES = 8192;

bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` at `pos` starts with the lower-case ASCII word `word`, in any letter case.
bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

bool word_char(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return std::isalnum(b) || c == '_' || b >= 0x80;
}

// The end of the closing tag "</name" + blanks + ">" that comes first after `from`, or npos.
std::size_t closing_tag_end(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (!starts_with_ci(s, i + 2, name)) continue;
    std::size_t j = i + 2 + name.size();
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j < s.size() && s[j] == '>') return j + 1;
  }
  return std::string_view::npos;
}

// Reads at most `max_bytes` from `in`, growing the buffer as data comes, so that a small file never
// costs a buffer of the whole byte limit.
std::string read_head(std::istream& in, std::size_t max_bytes) {
  std::string data;
  std::size_t chunk = 64 * 1024;
  while (data.size() < max_bytes) {
    std::size_t want = std::min(chunk, max_bytes - data.size());
    std::size_t have = data.size();
    data.resize(have + want);
    check_stop();
    in.read(data.data() + have, static_cast<std::streamsize>(want));
    data.resize(have + static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::size_t>(in.gcount()) < want) break;
    chunk = std::min<std::size_t>(chunk * 2, 16 * 1024 * 1024);
  }
  return data;
}

// A head cut at the byte limit without a line feed may end inside a UTF-8 character; that one
// broken character would make the whole head fall to the code page 932 decoding and turn it into
// other characters. Drops such a tail when everything before it is valid UTF-8.
void drop_broken_utf8_tail(std::string& data) {
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    unsigned char b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (needed > back && is_valid_utf8(std::string_view(data).substr(0, data.size() - back))) {
      data.resize(data.size() - back);
    }
    return;
  }
}

// Whether decoded text reads as Japanese: of its non-ASCII characters among the first 20000, at
// least one in KANA_SHARE is kana or Japanese punctuation (U+3000 to U+30FF). EUC-JP bytes read as
// code page 932 give none at all (every byte is 0xA1 or above, where code page 932 has half-width
// katakana and rarer kanji, never kana). Read as EUC-JP, Debian's EUC-JP dictionaries give 35 to
// 100 in 100 and lines of Japanese manual pages that hold kana at all at least 1 in 20; text of
// kanji alone gives none and stays with code page 932 when that reads it without error.
constexpr std::int64_t KANA_SHARE = 20;

struct JapaneseCounts {
  std::int64_t wide = 0;  // characters beyond ASCII
  std::int64_t kana = 0;  // kana and Japanese punctuation
  std::int64_t c1 = 0;    // C1 control characters, which no Japanese text holds
};

JapaneseCounts count_japanese(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  JapaneseCounts counts;
  std::int64_t looked = 0;
  for (int32_t i = 0; i < n && looked < 20000; ++looked) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0x80) continue;
    ++counts.wide;
    counts.kana += c >= 0x3000 && c <= 0x30FF;
    counts.c1 += c <= 0x9F;
  }
  return counts;
}

bool plausible_japanese(std::string_view text) {
  const JapaneseCounts counts = count_japanese(text);
  return counts.c1 == 0 && counts.wide > 0 && counts.kana * KANA_SHARE >= counts.wide;
}

// ISO-2022-JP is 7-bit text that switches to JIS X 0208 with ESC $ B (or the older ESC $ @).
bool iso2022jp_candidate(std::string_view data) {
  if (data.find("\x1B$B") == std::string_view::npos && data.find("\x1B$@") == std::string_view::npos) {
    return false;
  }
  return std::none_of(data.begin(), data.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

}  // namespace

bool text_like(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  std::int64_t looked = 0, bad = 0;
  for (int32_t i = 0; i < n && looked < 20000; ++looked) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || c == 0xFFFD || c == 0x7F ||
        (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')) {
      ++bad;
    }
  }
  return bad * 100 < looked || looked == 0;
}

bool looks_binary(std::string_view head) {
  head = head.substr(0, HEAD_BYTES);
  if (head.empty()) return false;
  if (head.find('\0') != std::string_view::npos) return true;
  std::size_t count = std::count_if(head.begin(), head.end(), [](char ch) {
    unsigned char b = static_cast<unsigned char>(ch);
    return b < 9 || (b >= 14 && b < 32) || b == 127;
  });
  return count * 100 >= head.size() * 3;
}

std::optional<std::string> sniff_text(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(data.substr(3));
  if (data.starts_with("\xFF\xFE")) return decode_utf16(data.substr(2), false, Errors::replace);
  if (data.starts_with("\xFE\xFF")) return decode_utf16(data.substr(2), true, Errors::replace);

  std::string_view head = data.substr(0, HEAD_BYTES);
  if (head.find('\0') != std::string_view::npos && data.size() % 2 == 0) {
    std::size_t odd = 0, even = 0;
    for (std::size_t i = 0; i + 1 < head.size(); i += 2) {
      even += head[i] == '\0';
      odd += head[i + 1] == '\0';
    }
    const bool little_first = odd >= even;
    for (bool big_endian : {!little_first, little_first}) {
      std::optional<std::string> text = decode_utf16(data, big_endian, Errors::strict);
      if (text && text_like(*text)) return text;
    }
  }
  // Before the binary test: the escape bytes of ISO-2022-JP count as control bytes there.
  if (iso2022jp_candidate(data)) {
    std::optional<std::string> text = decode_iso2022jp(data, Errors::strict);
    if (text && text_like(*text)) return text;
  }
  if (looks_binary(head)) return std::nullopt;
  if (is_valid_utf8(data)) return std::string(data);
  // EUC-JP bytes mostly decode as code page 932 too, as half-width katakana and rare kanji: the
  // reading that looks like Japanese wins, and code page 932 keeps every file it reads plausibly.
  std::optional<std::string> cp932 = decode_cp932(data, Errors::strict);
  if (!cp932 || !plausible_japanese(*cp932)) {
    std::optional<std::string> euc = decode_euc_jp(data, Errors::strict);
    // Bytes 0x80 to 0xA0 alone decode as C1 controls in EUC-JP: such data is no EUC-JP text.
    if (euc && text_like(*euc) && count_japanese(*euc).c1 == 0 && (!cp932 || plausible_japanese(*euc))) {
      return euc;
    }
  }
  std::optional<std::string> text = cp932 ? std::move(cp932) : decode_cp932(data, Errors::replace);
  if (text && text_like(*text)) return text;
  return std::nullopt;
}

std::string strip_scripts(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t done = 0;
  // Once a search for a closing tag has run to the end of the text in vain, no later element of
  // that name can be closed either; remembering it keeps the stripping linear when a page opens
  // thousands of scripts that never close.
  bool script_unclosed = false, style_unclosed = false;
  std::size_t seen = 0;
  for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    if ((++seen & 0xFFF) == 0) check_stop();
    if (lt < done) continue;
    std::string_view name;
    bool* unclosed = nullptr;
    if (starts_with_ci(html, lt + 1, "script")) {
      name = "script";
      unclosed = &script_unclosed;
    } else if (starts_with_ci(html, lt + 1, "style")) {
      name = "style";
      unclosed = &style_unclosed;
    } else {
      continue;
    }
    if (*unclosed) continue;
    std::size_t after = lt + 1 + name.size();
    if (after < html.size() && word_char(html[after])) continue;  // "<scripts>" is another element
    std::size_t end = closing_tag_end(html, after, name);
    if (end == std::string_view::npos) {
      *unclosed = true;
      continue;
    }
    out.append(html.substr(done, lt - done));
    out += ' ';
    done = end;
    lt = end - 1;
  }
  out.append(html.substr(done));
  return out;
}

std::string strip_tags(std::string_view markup) {
  std::string out;
  out.reserve(markup.size());
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < markup.size()) {
    if ((++seen & 0xFFF) == 0) check_stop();
    std::size_t lt = markup.find('<', i);
    if (lt == std::string_view::npos) break;
    std::size_t gt = markup.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    if (gt == lt + 1) {  // "<>" is no tag: it needs at least one character inside
      out.append(markup.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    out.append(markup.substr(i, lt - i));
    out += ' ';
    i = gt + 1;
  }
  out.append(markup.substr(i));

  constexpr std::string_view NBSP = "&nbsp;";
  if (out.find(NBSP) == std::string::npos) return out;
  std::string replaced;
  replaced.reserve(out.size());
  std::size_t from = 0;
  for (std::size_t at = out.find(NBSP); at != std::string::npos; at = out.find(NBSP, from)) {
    replaced.append(out, from, at - from);
    replaced += ' ';
    from = at + NBSP.size();
  }
  replaced.append(out, from);
  return replaced;
}

std::string decode_xml_refs(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  static constexpr std::pair<std::string_view, char> NAMED[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', i)) {
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    const std::string_view rest = text.substr(i);
    bool done = false;
    for (auto [name, c] : NAMED) {
      if (rest.starts_with(name)) {
        out += c;
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::uint32_t cp = 0;
      const std::size_t digits_from = j;
      // Seven digits reach past the last code point; more are refused before they overflow.
      while (j < rest.size() && j - digits_from < 8 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(rest[j])) : std::isdigit(static_cast<unsigned char>(rest[j])))) {
        const char d = rest[j++];
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
      }
      const bool valid = j > digits_from && j < rest.size() && rest[j] == ';' && cp > 0 && cp <= 0x10FFFF &&
                         !(cp >= 0xD800 && cp <= 0xDFFF);
      if (valid) {
        append_utf8(out, static_cast<char32_t>(cp));
        i += j + 1;
        done = true;
      }
    }
    if (!done) out += '&';
  }
  out.append(text.substr(i));
  return out;
}

std::string shrink_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i, feeds = 0;
    for (; end < text.size(); ++end) {
      const char w = text[end];
      if (w == '\n') {
        ++feeds;
      } else if (w != ' ' && w != '\t' && w != '\r' && w != '\f' && w != '\v') {
        break;
      }
    }
    if (feeds >= 2) {
      out += "\n\n";
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::string read_text_file(const std::filesystem::path& path, std::int64_t limit,
                           std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw file_error("ファイルを開けません", errno);
  // A character takes at most 4 bytes; a limit too large for that product means no limit.
  constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
  const bool bounded = limit > 0 && static_cast<std::uint64_t>(limit) < (NO_LIMIT - 4) / 4;
  const std::size_t max_bytes = bounded ? static_cast<std::size_t>(limit) * 4 : NO_LIMIT;
  std::string data = read_head(in, bounded ? max_bytes + 4 : NO_LIMIT);
  if (in.bad()) throw file_error("ファイルを読めません", errno);

  if (bounded && data.size() > max_bytes) {
    mark_cut();
    std::size_t lf = data.rfind('\n');
    if (lf != std::string::npos && lf > 0) {
      data.resize(lf + 1);
    } else {
      drop_broken_utf8_tail(data);
    }
    const bool utf16le = data.starts_with("\xFF\xFE") || (data.size() > 1 && data[1] == '\0');
    // UTF-16 little-endian puts the line feed's zero byte after it: keep the character whole.
    if (utf16le && data.size() % 2 == 1) data += '\0';
  }

  std::optional<std::string> text = sniff_text(data);
  if (!text) throw Failure("FormatError", std::string(NOT_TEXT));

  const std::string file_name = name.empty() ? path.filename().string() : std::string(name);
  if (ends_with_ci(file_name, ".html") || ends_with_ci(file_name, ".htm")) {
    check_stop();
    return html_text(*text);
  }
  if (ends_with_ci(file_name, ".xml")) return shrink_blank_lines(decode_xml_refs(strip_tags(*text)));
  return std::move(*text);
}

}  // namespace quarvel::extract

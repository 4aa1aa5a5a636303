// What the old-format readers share: the text they build within the character budget, and the
// little-endian fields of their records. Internal to the readers of legacy_office.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "extract/compound_file.h"

namespace quarvel::extract::legacy {

// The text of one file, held to `limit` characters: the character that reaches the limit sets
// the cut mark and throws Enough, which the reader catches to return what it has.
class TextOut {
 public:
  explicit TextOut(std::int64_t limit) : limit_(limit > 0 ? limit : 1) {}

  // One code point; surrogates and other impossible values become U+FFFD.
  void put(char32_t c);
  // One UTF-16 code unit; a surrogate pair is joined, a lone half becomes U+FFFD.
  void put16(std::uint16_t unit);
  // UTF-8 text, counted by characters.
  void put(std::string_view utf8);
  // A line end, unless the text is empty or already ends with one.
  void end_line();

  bool empty() const { return text_.empty(); }
  char last() const { return text_.empty() ? '\0' : text_.back(); }
  std::int64_t count() const { return count_; }
  std::string take();

 private:
  void flush_high();
  void count_one();

  std::string text_;
  std::int64_t limit_;
  std::int64_t count_ = 0;
  std::uint16_t high_ = 0;  // a high surrogate waiting for its pair
};

// The characters of Windows code page 1252 from 0x80 to 0x9F; the rest is Latin-1.
char32_t cp1252(std::uint8_t byte);

// Text in a Windows code page (932, 936, 949, 950, 125x, ...), invalid bytes as U+FFFD.
std::string decode_codepage(std::string_view bytes, int codepage);

// The code page of an RTF or font character set number; 0 when the set names none.
int charset_codepage(int charset);

inline std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline double f64(const unsigned char* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A cell's number as text: whole numbers without a fraction, others in their shortest form that
// reads back the same ("0.25", "1e-05"), as the office path writes them.
std::string number_text(double value);

// The readers of the compound formats, given the open file.
std::string doc_text(CompoundFile& file, std::int64_t limit);
std::string xls_text(CompoundFile& file, std::int64_t limit);
std::string ppt_text(CompoundFile& file, std::int64_t limit);
// The reader of RTF, given the open file at its start.
std::string rtf_text(std::FILE* file, std::int64_t limit);

// The refusal of a file that is damaged: FormatError with the format's name in the text.
[[noreturn]] void damaged(std::string_view format, std::string detail);
// The refusal of a protected file.
[[noreturn]] void protected_file(std::string_view format);

}  // namespace quarvel::extract::legacy

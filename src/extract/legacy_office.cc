// The shared parts of the old-format readers and the choice of reader by content.
#include "extract/legacy_office.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "common/encoding.h"
#include "common/unicode.h"
#include "extract/budget.h"
#include "extract/compound_file.h"
#include "extract/legacy_text.h"

namespace quarvel::extract {
namespace legacy {

void TextOut::count_one() {
  if (++count_ >= limit_) {
    mark_cut();
    throw Enough{};
  }
}

void TextOut::flush_high() {
  if (high_) {
    high_ = 0;
    append_utf8(text_, 0xFFFD);
    count_one();
  }
}

void TextOut::put(char32_t c) {
  flush_high();
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  append_utf8(text_, c);
  count_one();
}

void TextOut::put16(std::uint16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    flush_high();
    high_ = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!high_) {
      put(char32_t{0xFFFD});
      return;
    }
    const char32_t c = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00);
    high_ = 0;
    put(c);
    return;
  }
  put(static_cast<char32_t>(unit));
}

void TextOut::put(std::string_view utf8) {
  flush_high();
  // Counted character by character, so the cut falls inside the piece where the limit is.
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b >= 0xF0)
      n = 4;
    else if (b >= 0xE0)
      n = 3;
    else if (b >= 0xC0)
      n = 2;
    n = std::min(n, utf8.size() - i);
    text_.append(utf8.substr(i, n));
    i += n;
    count_one();
  }
}

void TextOut::end_line() {
  if (!text_.empty() && text_.back() != '\n') put(char32_t{'\n'});
}

std::string TextOut::take() {
  high_ = 0;
  return std::move(text_);
}

char32_t cp1252(std::uint8_t byte) {
  static constexpr char16_t HIGH[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (byte >= 0x80 && byte <= 0x9F) return HIGH[byte - 0x80];
  return byte;
}

std::string decode_codepage(std::string_view bytes, int codepage) {
  if (codepage != 1252 && codepage > 0) {
    if (std::optional<std::string> text =
            decode_windows_codepage(codepage, bytes, Errors::replace)) {
      return *text;
    }
  }
  std::string out;
  for (char b : bytes) append_utf8(out, cp1252(static_cast<std::uint8_t>(b)));
  return out;
}

int charset_codepage(int charset) {
  switch (charset) {
    case 0:
      return 1252;
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 130:
      return 1361;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    default:
      return 0;
  }
}

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back the same, written plainly between 1e-4 and 1e16 and with an
  // exponent outside that range.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign, digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-')
      sign = "-";
    else if (c != '.')
      digits += c;
  }
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exp;
  }
  if (exponent < 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

void damaged(std::string_view format, std::string detail) {
  throw Failure("FormatError",
                std::string(format) + " として読めません（壊れているか、対応していない形式です）",
                std::move(detail));
}

void protected_file(std::string_view format) {
  throw Failure("PasswordError",
                std::string(format) + " がパスワードで保護されているため読めません");
}

}  // namespace legacy

std::string read_doc(const std::filesystem::path& path, std::int64_t limit) {
  CompoundFile file(path);
  return legacy::doc_text(file, limit);
}

std::string read_xls(const std::filesystem::path& path, std::int64_t limit) {
  CompoundFile file(path);
  return legacy::xls_text(file, limit);
}

std::string read_ppt(const std::filesystem::path& path, std::int64_t limit) {
  CompoundFile file(path);
  return legacy::ppt_text(file, limit);
}

std::string read_legacy_office(const std::filesystem::path& path, std::int64_t limit) {
  char head[8] = {};
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("FileError", "ファイルを開けません");
    in.read(head, sizeof head);
  }
  const std::string_view start(head, sizeof head);
  if (start.starts_with("{\\rtf")) return read_rtf(path, limit);
  if (is_compound_file(start)) {
    CompoundFile file(path);
    if (file.open("WordDocument")) return legacy::doc_text(file, limit);
    if (file.open("Workbook") || file.open("Book")) return legacy::xls_text(file, limit);
    if (file.open("PowerPoint Document")) return legacy::ppt_text(file, limit);
  }
  throw Failure("FormatError",
                "古い Office の形式（Word・Excel・PowerPoint 97-2003、RTF）ではありません");
}

}  // namespace quarvel::extract

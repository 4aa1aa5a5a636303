#include "common/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <memory>
#include <string>

namespace quarvel {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  return c;
}

// ICU's default substitution writes U+001A for a bad single byte in table-based converters;
// text readers expect U+FFFD for every undecodable sequence, so write it ourselves.
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  static const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Windows decodes five single bytes that code page 932's published table leaves out: 0x80 as
// U+0080, 0xA0 as U+F8F0 and 0xFD..0xFF as U+F8F1..U+F8F3 (private use). None of them is a lead
// byte, so wherever the converter meets one alone it is that character. ICU and glibc refuse them.
UChar windows_single_byte(unsigned char b) {
  if (b == 0x80) return 0x0080;
  if (b == 0xA0) return 0xF8F0;
  if (b >= 0xFD) return static_cast<UChar>(0xF8F1 + (b - 0xFD));
  return 0;
}

// The code page 932 callback: the five bytes as Windows decodes them; anything else stops the
// conversion (`context` null) or becomes U+FFFD (`context` non-null).
void cp932_unmapped(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                    UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  if (length == 1) {
    if (const UChar c = windows_single_byte(static_cast<unsigned char>(units[0]))) {
      *err = U_ZERO_ERROR;
      ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
      return;
    }
  }
  if (context) write_replacement(nullptr, args, units, length, reason, err);
}

// Converts `bytes` from converter `name` to UTF-8 in one pass. `max_growth` bounds the UTF-8
// bytes one source byte can give, so the output buffer is sized once. `cp932` adds the bytes that
// only Windows' code page 932 decodes.
std::optional<std::string> convert(const char* name, std::string_view bytes, Errors errors,
                                   std::size_t max_growth, bool cp932 = false) {
  Converter source = open_converter(name);
  Converter target = open_converter("UTF-8");
  if (!source || !target) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  static const int replace_marker = 1;
  if (cp932) {
    ucnv_setToUCallBack(source.get(), cp932_unmapped, errors == Errors::strict ? nullptr : &replace_marker, nullptr,
                        nullptr, &status);
  } else if (errors == Errors::strict) {
    ucnv_setToUCallBack(source.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  } else {
    ucnv_setToUCallBack(source.get(), write_replacement, nullptr, nullptr, nullptr, &status);
  }
  std::string out(bytes.size() * max_growth + 16, '\0');
  char* out_ptr = out.data();
  const char* in_ptr = bytes.data();
  UChar pivot[1024];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  ucnv_convertEx(target.get(), source.get(), &out_ptr, out.data() + out.size(), &in_ptr,
                 bytes.data() + bytes.size(), pivot, &pivot_source, &pivot_target,
                 pivot + 1024, true, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(out_ptr - out.data());
  return out;
}

}  // namespace

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, Errors errors) {
  // Two bytes give at most three UTF-8 bytes; a lone trailing byte gives one U+FFFD.
  return convert(big_endian ? "UTF-16BE" : "UTF-16LE", bytes, errors, 2);
}

std::optional<std::string> decode_cp932(std::string_view bytes, Errors errors) {
  // One byte (half-width katakana) gives at most three UTF-8 bytes.
  std::optional<std::string> text = convert("windows-31j", bytes, errors, 3, true);
  if (!text) return text;
  // ICU's table comes from IBM's code page 943, which rotates three control codes
  // (0x1A -> U+001C, 0x1C -> U+007F, 0x7F -> U+001A). Microsoft's table maps them to themselves.
  // These code points arise only from single bytes, so mapping them back is exact.
  for (char& ch : *text) {
    switch (ch) {
      case 0x1C:
        ch = 0x1A;
        break;
      case 0x7F:
        ch = 0x1C;
        break;
      case 0x1A:
        ch = 0x7F;
        break;
      default:
        break;
    }
  }
  return text;
}

std::optional<std::string> decode_windows_codepage(int codepage, std::string_view bytes,
                                                   Errors errors) {
  if (codepage == 932) return decode_cp932(bytes, errors);
  if (codepage <= 0 || codepage > 65535) return std::nullopt;
  // ICU knows Microsoft's tables as "windows-N", a few only under IBM's "ibm-N".
  for (const char* prefix : {"windows-", "ibm-"}) {
    const std::string name = prefix + std::to_string(codepage);
    // One byte gives at most one character of three UTF-8 bytes.
    if (std::optional<std::string> text = convert(name.c_str(), bytes, errors, 3)) return text;
    if (open_converter(name.c_str())) return std::nullopt;  // known, but the bytes are bad
  }
  return std::nullopt;
}

std::optional<std::string> decode_euc_jp(std::string_view bytes, Errors errors) {
  // Two or three bytes give three UTF-8 bytes at most; a lone bad byte gives a three-byte U+FFFD.
  return convert("EUC-JP", bytes, errors, 3);
}

std::optional<std::string> decode_iso2022jp(std::string_view bytes, Errors errors) {
  // As for EUC-JP: a lone bad byte gives a three-byte U+FFFD.
  return convert("ISO-2022-JP", bytes, errors, 3);
}

}  // namespace quarvel

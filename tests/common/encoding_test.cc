#include "common/encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/unicode.h"

namespace quarvel {
namespace {

// One of glibc's converters, the reference: UTF-8 text, or nothing for an invalid sequence.
class Glibc {
 public:
  explicit Glibc(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Glibc() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::optional<std::string> decode(std::string_view in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out;
    size_t ol = sizeof out;
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    return std::string(out, op);
  }

 private:
  iconv_t cd_;
};

// The five single bytes Windows decodes beyond the published table, as Windows decodes them.
const std::map<unsigned char, std::string> WINDOWS_SINGLE = {
    {0x80, "\xC2\x80"}, {0xA0, "\xEF\xA3\xB0"}, {0xFD, "\xEF\xA3\xB1"}, {0xFE, "\xEF\xA3\xB2"}, {0xFF, "\xEF\xA3\xB3"}};

// Python's cp932 codec decodes these bytes as Windows' MultiByteToWideChar does (glibc and ICU
// refuse them): the reference for them. UTF-8 text, or nothing when Python refuses the bytes.
std::optional<std::string> python_cp932(std::string_view bytes) {
  std::string hex;
  for (unsigned char b : bytes) hex += (hex.empty() ? "" : ",") + std::to_string(b);
  const std::string command = "python3 -c 'import sys\ntry:\n sys.stdout.buffer.write(b\"+\" + bytes([" + hex +
                              "]).decode(\"cp932\").encode())\nexcept UnicodeDecodeError:\n sys.stdout.write(\"-\")'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  if (out.empty() || out[0] != '+') return std::nullopt;
  return out.substr(1);
}

TEST(Cp932, TheSingleBytesWindowsAddsDecodeAsPythonsCodecDecodesThem) {
  const std::vector<std::string> inputs = {
      "\x80", "\xA0", "\xFD", "\xFE", "\xFF", "a\x80" "b\xA0" "c\xFD\xFE\xFF",
      "\x8E\xBF\x96\xE2\xA0\x80",  // 質問 and two of them
      "\x81\x80", "\x81\xA0",       // valid trail bytes after a lead byte: other characters
      "\x81\xFD",                    // never a trail byte: refused
  };
  ASSERT_EQ(python_cp932("\x80"), "\xC2\x80") << "python3 with its cp932 codec is needed";
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(decode_cp932(bytes, Errors::strict), python_cp932(bytes));
  }
  EXPECT_EQ(decode_cp932("\x81\xFD", Errors::replace), "\xEF\xBF\xBD\xEF\xA3\xB1");
}

TEST(Cp932, MatchesGlibcForEverySingleAndDoubleByteSequence) {
  Glibc reference("CP932");
  ASSERT_TRUE(reference.ok()) << "glibc has no CP932 converter";
  int compared = 0, differences = 0;
  // glibc refuses the single bytes only Windows decodes: there, the rest of the input is compared.
  auto with_windows_bytes = [&](std::string_view bytes) -> std::optional<std::string> {
    auto single = [&](unsigned char b) { return WINDOWS_SINGLE.contains(b) ? std::optional(WINDOWS_SINGLE.at(b)) : std::nullopt; };
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (auto head = single(first)) {
      if (bytes.size() == 1) return head;
      const auto second = static_cast<unsigned char>(bytes[1]);
      std::optional<std::string> tail = single(second) ? single(second) : reference.decode(bytes.substr(1));
      return tail ? std::optional(*head + *tail) : std::nullopt;
    }
    if (bytes.size() == 2) {
      const std::optional<std::string> head = reference.decode(bytes.substr(0, 1));
      const auto tail = single(static_cast<unsigned char>(bytes[1]));
      if (head && tail) return *head + *tail;
    }
    return std::nullopt;
  };
  auto compare = [&](std::string_view bytes) {
    std::optional<std::string> expected = reference.decode(bytes);
    if (!expected) expected = with_windows_bytes(bytes);
    std::optional<std::string> actual = decode_cp932(bytes, Errors::strict);
    ++compared;
    if (expected != actual) {
      if (++differences <= 20) {
        ADD_FAILURE() << "bytes " << std::hex << static_cast<int>(static_cast<unsigned char>(bytes[0]))
                      << (bytes.size() > 1 ? " " + std::to_string(static_cast<unsigned char>(bytes[1])) : "")
                      << ": glibc " << (expected ? *expected : "<invalid>") << ", ours "
                      << (actual ? *actual : "<invalid>");
      }
    }
  };
  for (int a = 0; a < 256; ++a) {
    char one[1] = {static_cast<char>(a)};
    compare(std::string_view(one, 1));
    for (int b = 0; b < 256; ++b) {
      char two[2] = {static_cast<char>(a), static_cast<char>(b)};
      compare(std::string_view(two, 2));
    }
  }
  EXPECT_EQ(compared, 256 + 65536);
  EXPECT_EQ(differences, 0);
}

TEST(Cp932, ReplacementModeNeverFails) {
  // "日本" then a lead byte with an invalid trail, then a lone lead byte at the end.
  std::optional<std::string> text = decode_cp932("\x93\xFA\x96\x7B\x81\x20X\x82", Errors::replace);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("日本"));
  EXPECT_NE(text->find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(text->find('X'), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(*text));
  EXPECT_FALSE(decode_cp932("\x93\xFA\x82", Errors::strict));
}

TEST(Utf16, DecodesBothByteOrders) {
  EXPECT_EQ(decode_utf16(std::string("A\0\xE5\x65", 4), false, Errors::strict), "A日");
  EXPECT_EQ(decode_utf16(std::string("\0A\x65\xE5", 4), true, Errors::strict), "A日");
  // A surrogate pair: U+1F600.
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8\x00\xDE", 4), false, Errors::strict),
            "\xF0\x9F\x98\x80");
}

TEST(Utf16, StrictRefusesWhatReplaceMends) {
  const std::string lone_surrogate("A\0\x00\xD8" "B\0", 6);
  const std::string odd_length("A\0B", 3);
  EXPECT_FALSE(decode_utf16(lone_surrogate, false, Errors::strict));
  EXPECT_FALSE(decode_utf16(odd_length, false, Errors::strict));
  EXPECT_EQ(decode_utf16(lone_surrogate, false, Errors::replace), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(decode_utf16(odd_length, false, Errors::replace), "A\xEF\xBF\xBD");
}

// The six JIS X 0208 characters that vendors map differently: glibc follows JIS, ICU and code page
// 932 follow Microsoft. Our EUC-JP and ISO-2022-JP give Microsoft's, as code page 932 does.
const std::map<std::string, std::string> VENDOR_MAPPED = {
    {"〜", "～"}, {"‖", "∥"}, {"−", "－"}, {"¢", "￠"}, {"£", "￡"}, {"¬", "￢"}};

// Compares our decoding with glibc's for each of `inputs`: everything glibc decodes must come out
// the same (the six vendor characters as code page 932 has them); what glibc refuses, we may accept
// only in the extension rows (`extension` says whether an input lies in them).
void compare_with_glibc(const char* glibc_name, const std::vector<std::string>& inputs,
                        const std::function<std::optional<std::string>(std::string_view)>& ours,
                        const std::function<bool(std::string_view)>& extension, int vendor_expected) {
  Glibc reference(glibc_name);
  ASSERT_TRUE(reference.ok()) << "glibc has no converter " << glibc_name;
  int differences = 0, vendor = 0, extended = 0;
  for (const std::string& bytes : inputs) {
    std::optional<std::string> expected = reference.decode(bytes);
    std::optional<std::string> actual = ours(bytes);
    if (expected && VENDOR_MAPPED.contains(*expected)) {
      ++vendor;
      expected = VENDOR_MAPPED.at(*expected);
    }
    if (!expected && actual && extension(bytes)) {
      ++extended;
      continue;
    }
    if (expected != actual && ++differences <= 20) {
      std::string hex;
      for (unsigned char b : bytes) hex += std::to_string(b) + " ";
      ADD_FAILURE() << "bytes " << hex << ": glibc " << (expected ? *expected : "<invalid>")
                    << ", ours " << (actual ? *actual : "<invalid>");
    }
  }
  EXPECT_EQ(differences, 0);
  EXPECT_EQ(vendor, vendor_expected);
  EXPECT_GT(extended, 0);
}

TEST(EucJp, MatchesGlibcForEverySequenceApartFromVendorCharactersAndExtensionRows) {
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int b = 0xA1; b < 0xFF; ++b) {  // JIS X 0212 after the single shift 0x8F
    for (int c = 0xA1; c < 0xFF; ++c) inputs.push_back({'\x8F', static_cast<char>(b), static_cast<char>(c)});
  }
  // NEC's row 13 and selected IBM kanji in rows 89 to 92, three half-width signs after 0x8E, and
  // IBM's extensions of JIS X 0212 in row 83: glibc has none of them.
  auto extension = [](std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (s.size() == 3) return static_cast<unsigned char>(s[1]) == 0xF3;
    return s.size() == 2 && (lead == 0x8E || lead == 0xAD || (lead >= 0xF9 && lead <= 0xFC));
  };
  compare_with_glibc("EUC-JP", inputs, [](std::string_view s) { return decode_euc_jp(s, Errors::strict); },
                     extension, 6);
  // The vendor characters come out as code page 932 gives the same JIS character: 0xA1C1 is 0x8160.
  EXPECT_EQ(decode_euc_jp("\xA1\xC1", Errors::strict), decode_cp932("\x81\x60", Errors::strict));
}

TEST(Iso2022Jp, MatchesGlibcForEveryCharacterApartFromVendorCharactersAndExtensionRows) {
  std::vector<std::string> inputs;
  for (const std::string esc : {"\x1B$B", "\x1B$@"}) {
    for (int a = 0x21; a < 0x7F; ++a) {
      for (int b = 0x21; b < 0x7F; ++b) inputs.push_back(esc + static_cast<char>(a) + static_cast<char>(b) + "\x1B(B");
    }
  }
  for (const std::string esc : {"\x1B(B", "\x1B(J"}) {
    for (int a = 0; a < 256; ++a) {
      // Shift-out, shift-in and a lone escape are the encoding's own controls: glibc drops them
      // silently, ICU refuses them, and refusing is what a text detector wants.
      if (a == 0x0E || a == 0x0F || a == 0x1B) continue;
      inputs.push_back(esc + static_cast<char>(a) + "\x1B(B");
    }
  }
  // NEC's row 13 and the NEC-selected IBM rows 89 to 92: the extensions ICU reads in ISO-2022-JP.
  auto extension = [](std::string_view s) {
    return s.size() == 8 && (s[3] == 0x2D || (s[3] >= 0x79 && s[3] <= 0x7C));
  };
  compare_with_glibc("ISO-2022-JP", inputs,
                     [](std::string_view s) { return decode_iso2022jp(s, Errors::strict); }, extension,
                     12);  // the six, after each of the two escape sequences
}

TEST(EucJpAndIso2022Jp, ReplacementModeNeverFails) {
  // "日本", a lead byte with an ASCII trail, a lone lead byte at the end.
  std::optional<std::string> euc = decode_euc_jp("\xC6\xFC\xCB\xDC\xA4X\xA4", Errors::replace);
  ASSERT_TRUE(euc);
  EXPECT_TRUE(euc->starts_with("日本")) << *euc;
  EXPECT_NE(euc->find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(*euc));
  EXPECT_FALSE(decode_euc_jp("\xC6\xFC\xA4", Errors::strict));
  // "日本" in JIS X 0208, then back to ASCII; an escape sequence ISO-2022-JP does not have.
  EXPECT_EQ(decode_iso2022jp("\x1B$BF|K\\\x1B(B ok", Errors::strict), "日本 ok");
  EXPECT_FALSE(decode_iso2022jp("\x1B$(Q!!\x1B(B", Errors::strict));
  std::optional<std::string> jis = decode_iso2022jp("a\x1B$(Q!!\x1B(Bb", Errors::replace);
  ASSERT_TRUE(jis);
  EXPECT_TRUE(is_valid_utf8(*jis));
  EXPECT_NE(jis->find("\xEF\xBF\xBD"), std::string::npos) << *jis;
}

}  // namespace
}  // namespace quarvel

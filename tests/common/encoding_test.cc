#include "common/encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "common/unicode.h"

namespace quarvel {
namespace {

// glibc's own CP932 converter, the reference: UTF-8 text, or nothing for an invalid sequence.
class GlibcCp932 {
 public:
  GlibcCp932() : cd_(iconv_open("UTF-8", "CP932")) {}
  ~GlibcCp932() {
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

TEST(Cp932, MatchesGlibcForEverySingleAndDoubleByteSequence) {
  GlibcCp932 reference;
  ASSERT_TRUE(reference.ok()) << "glibc has no CP932 converter";
  int compared = 0, differences = 0;
  auto compare = [&](std::string_view bytes) {
    std::optional<std::string> expected = reference.decode(bytes);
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

}  // namespace
}  // namespace quarvel

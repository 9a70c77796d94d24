#include "base/utf8.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;  // the whole input: its end is the decoder's end
  std::uint32_t code_point;
  std::size_t length;  // 0: the first byte starts no sequence
};

Utf8Char Decode(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return DecodeUtf8(p, p + bytes.size());
}

TEST(DecodeUtf8Test, FollowsRfc3629) {
  using namespace std::string_literals;
  const DecodeCase cases[] = {
      {"NUL", "\0"s, 0x00, 1},
      {"last ASCII", "\x7F", 0x7F, 1},
      {"first of two bytes", "\xC2\x80", 0x80, 2},
      {"last of two bytes", "\xDF\xBF", 0x7FF, 2},
      {"first of three bytes", "\xE0\xA0\x80", 0x800, 3},
      {"before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"after the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"replacement character", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"last of three bytes", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"first of four bytes", "\xF0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"bytes after a sequence are not read", "\xC3\xA9\x80", 0xE9, 2},

      {"overlong two bytes C0", "\xC0\x80", 0, 0},
      {"overlong two bytes C1", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"just above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
      {"lead byte FF", "\xFF", 0, 0},
      {"lone continuation byte", "\x80", 0, 0},
      {"last continuation byte", "\xBF", 0, 0},
      {"truncated two bytes", "\xC3", 0, 0},
      {"truncated three bytes", "\xE2\x82", 0, 0},
      {"truncated four bytes", "\xF0\x9F\x98", 0, 0},
      {"ASCII for a continuation", "\xC3\x28", 0, 0},
      {"lead byte for a continuation", "\xE2\xC3\xA9", 0, 0},
      {"bad last of four", "\xF0\x9F\x98\x28", 0, 0},
  };
  for (const DecodeCase& c : cases) {
    const Utf8Char got = Decode(c.bytes);
    EXPECT_EQ(got.length, c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(got.code_point, c.code_point) << c.name;
    }
  }
}

TEST(DecodeUtf8Test, EndBoundsTheSequence) {
  const std::string euro = "\xE2\x82\xAC";
  const auto* p = reinterpret_cast<const unsigned char*>(euro.data());
  EXPECT_EQ(DecodeUtf8(p, p + 2).length, 0u);
  EXPECT_EQ(DecodeUtf8(p, p + 3).length, 3u);
}

TEST(DecodeUtf8Test, DecodesAtAnOffset) {
  const Utf8Char got = DecodeUtf8(std::string_view("a\xC3\xA9"), 1);
  EXPECT_EQ(got.code_point, 0xE9u);
  EXPECT_EQ(got.length, 2u);
  EXPECT_EQ(DecodeUtf8(std::string_view("a\xC3\xA9"), 2).length, 0u);
}

TEST(DecodeUtf8Test, ReadsBackEveryScalarValueAppendUtf8Writes) {
  std::string bytes;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    bytes.clear();
    AppendUtf8(bytes, cp);
    const Utf8Char got = Decode(bytes);
    ASSERT_EQ(got.length, bytes.size()) << std::hex << cp;
    ASSERT_EQ(got.code_point, cp) << std::hex << cp;
  }
}

}  // namespace
}  // namespace hostprobe::base

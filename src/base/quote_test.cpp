#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, EscapesLikePercentQ) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"example.com", R"("example.com")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"a\x00z"s, R"("a\x00z")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {" ~", R"(" ~")"},
      // Printable non-ASCII stands as it is: letters, marks, symbols, CJK, emoji.
      {"b\u00fccher.de", "\"b\u00fccher.de\""},
      {"e\u0301", "\"e\u0301\""},
      {"\u00b5\u20ac\u4e2d\U0001F600", "\"\u00b5\u20ac\u4e2d\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      // Non-printable code points: C1 controls, spaces other than U+0020, format characters,
      // separators, private use, unassigned.
      {"\u0080\u009f", R"("\u0080\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028\u2029", R"("\u200b\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\uE000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      // Bytes that are not UTF-8, each escaped on its own: stray continuation and lead bytes, a
      // truncated sequence, overlong forms, surrogates, beyond U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf5", R"("\xf5")"},
      {"\xc3\xbc\xff\xc3\xbc", "\"\u00fc\\xff\u00fc\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace hostprobe::base

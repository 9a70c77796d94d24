#include "base/decimal.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

TEST(ParseDecimalTest, DigitsOnlyWithTheFaultStrconvWouldName) {
  const struct {
    std::string_view text;
    DecimalFault fault;
    std::uint64_t value;
  } cases[] = {
      {"0", DecimalFault::kNone, 0},
      {"000080", DecimalFault::kNone, 80},
      {"18446744073709551615", DecimalFault::kNone, UINT64_MAX},
      {"0000000000000000000000018446744073709551615", DecimalFault::kNone, UINT64_MAX},
      {"18446744073709551616", DecimalFault::kRange, 0},
      {"99999999999999999999999", DecimalFault::kRange, 0},
      // The overflow comes first, so it is what is reported.
      {"99999999999999999999x", DecimalFault::kRange, 0},
      {"1x99999999999999999999", DecimalFault::kSyntax, 0},
      {"", DecimalFault::kSyntax, 0},
      {"+1", DecimalFault::kSyntax, 0},
      {"-1", DecimalFault::kSyntax, 0},
      {" 1", DecimalFault::kSyntax, 0},
      {"1 ", DecimalFault::kSyntax, 0},
      {"0x10", DecimalFault::kSyntax, 0},
      {"1_000", DecimalFault::kSyntax, 0},
      {"\xd9\xa1", DecimalFault::kSyntax, 0},  // ARABIC-INDIC DIGIT ONE is no digit here
  };
  for (const auto& c : cases) {
    const Decimal d = ParseDecimal(c.text);
    EXPECT_EQ(d.fault, c.fault) << '"' << c.text << '"';
    EXPECT_EQ(d.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(d.ok(), c.fault == DecimalFault::kNone) << '"' << c.text << '"';
  }
}

TEST(ParseDecimalTest, InRangeKeepsBothBoundsAndTheType) {
  EXPECT_EQ(ParseDecimalIn<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(ParseDecimalIn<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(ParseDecimalIn<std::uint16_t>("0000065535"), 65535);
  EXPECT_EQ(ParseDecimalIn<std::uint32_t>("0", 1, 65535), std::nullopt);
  EXPECT_EQ(ParseDecimalIn<std::uint32_t>("1", 1, 65535), 1u);
  EXPECT_EQ(ParseDecimalIn<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimalIn<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseDecimalIn<std::int64_t>("-1"), std::nullopt);
  EXPECT_EQ(ParseDecimalIn<std::int64_t>("5", -10, 10), 5);
  EXPECT_EQ(ParseDecimalIn<std::int64_t>("5", -10, -1), std::nullopt);
  EXPECT_EQ(ParseDecimalIn<int>(""), std::nullopt);
  EXPECT_EQ(ParseDecimalIn<int>("+7"), std::nullopt);
}

}  // namespace
}  // namespace hostprobe::base

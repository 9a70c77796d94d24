#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000 * kUs;
constexpr std::int64_t kS = 1'000 * kMs;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kH = 60 * kMin;

TEST(FormatDurationTest, ShortestUnitSuffixedForm) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {12'500, "12.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {2'345'678, "2.345678ms"},
      {kMs + 1, "1.000001ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {1'500 * kMs, "1.5s"},
      {2 * kS, "2s"},
      {kS + 1, "1.000000001s"},
      {59 * kS + 999'999'999, "59.999999999s"},
      {kMin, "1m0s"},
      {kMin + kS, "1m1s"},
      {59 * kMin + 59 * kS, "59m59s"},
      {kH, "1h0m0s"},
      {kH + 2 * kMin + 3'500 * kMs, "1h2m3.5s"},
      {kH + 5 * kS, "1h0m5s"},
      {100 * kH, "100h0m0s"},
      {-1, "-1ns"},
      {-12'500, "-12.5\u00b5s"},
      {-1'500 * kMs, "-1.5s"},
      {-(kH + kMin), "-1h1m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns << "ns";
  }
}

TEST(FormatDurationTest, MicroSignIsUtf8OfU00B5) {
  EXPECT_EQ(FormatDuration(nanoseconds(12'500)), "12.5\xC2\xB5s");
}

}  // namespace
}  // namespace hostprobe::base

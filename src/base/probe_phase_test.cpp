#include "base/probe_phase.h"

#include <chrono>
#include <cstdint>
#include <numeric>

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

using std::chrono::nanoseconds;

// Boundaries that fall between microseconds: the phases still add up to the whole interval, and
// its whole milliseconds are those of the untruncated interval.
TEST(PhaseTimes, PhasesAddUpToTheIntervalTruncatedOnce) {
  const struct {
    const char* name;
    std::int64_t dns_end_ns, connect_end_ns, end_ns;
  } cases[] = {
      {"fractions that would each lose a microsecond", 999'600, 1'999'400, 4'999'999'900},
      {"interval just under a millisecond", 400, 800, 999'999},
      {"exact microseconds", 1'000, 2'000, 3'000},
  };
  for (const auto& c : cases) {
    PhaseTimes times;
    times.Mark(ProbePhase::kDns, times.start + nanoseconds(c.dns_end_ns));
    times.Mark(ProbePhase::kConnect, times.start + nanoseconds(c.connect_end_ns));
    times.Mark(ProbePhase::kHead, times.start + nanoseconds(c.end_ns));
    const std::int64_t sum = std::accumulate(times.micros.begin(), times.micros.end(), std::int64_t{0},
                                             [](std::int64_t a, std::int64_t m) { return a + (m > 0 ? m : 0); });
    EXPECT_EQ(sum, times.total) << c.name;
    EXPECT_EQ(times.total, c.end_ns / 1000) << c.name;
    EXPECT_EQ(times.total / 1000, c.end_ns / 1'000'000) << c.name;
    EXPECT_FALSE(times.Ran(ProbePhase::kTls)) << c.name;
  }
}

TEST(PhaseTimes, APhaseEnteredTwiceAddsUp) {
  PhaseTimes times;
  times.Mark(ProbePhase::kWrite, times.start + std::chrono::microseconds(10));
  times.Mark(ProbePhase::kHead, times.start + std::chrono::microseconds(30));
  times.Mark(ProbePhase::kWrite, times.start + std::chrono::microseconds(35));
  EXPECT_EQ(times.Of(ProbePhase::kWrite), 15);
  EXPECT_EQ(times.Of(ProbePhase::kHead), 20);
  EXPECT_EQ(times.total, 35);
  EXPECT_EQ(PhaseName(ProbePhase::kFirstByte), "first_byte");
  EXPECT_EQ(PhaseName(ProbePhase::kRedirect), "redirect");
}

}  // namespace
}  // namespace hostprobe::base

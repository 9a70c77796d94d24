#include "ratelimit/memory_store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ratelimit/seconds_clock.h"
#include "support/run_to_end.h"

namespace hostprobe::ratelimit {
namespace {

constexpr std::uint32_t kStart = 1'765'550'000;

TEST(EntryTable, ExpiryIsReachedAtExpiresAtAndZeroLifetimeNeverExpires) {
  std::atomic<std::uint32_t> clock{100};
  EntryTable store(clock);
  store.Set("a", Entry{3, 110}, 10);
  store.Set("forever", Entry{1, 105}, 0);
  clock.store(109);
  ASSERT_TRUE(store.Get("a").has_value());
  EXPECT_EQ(store.Get("a")->hits, 3);
  EXPECT_EQ(store.Get("a")->reset_at, 110u);
  store.Sweep();
  EXPECT_EQ(store.Size(), 2u);
  clock.store(110);
  EXPECT_FALSE(store.Get("a").has_value());
  EXPECT_FALSE(store.Get("missing").has_value());
  store.Sweep();
  EXPECT_EQ(store.Size(), 1u);
  clock.store(4'000'000'000u);
  store.Sweep();
  EXPECT_TRUE(store.Get("forever").has_value());
}

// Without the stage's lock two requests could read the same count and both be admitted.
TEST(MemoryStore, CountsExactlyUnderParallelRequests) {
  std::atomic<std::uint32_t> clock{kStart};
  MemoryStore limiter(clock);
  std::atomic<int> admitted{0};
  std::atomic<int> lowest_remaining{kMaxRequests};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Decision d = limiter.Take("198.51.100.7");
        if (d.admitted) ++admitted;
        int seen = lowest_remaining.load();
        while (d.remaining < seen && !lowest_remaining.compare_exchange_weak(seen, static_cast<int>(d.remaining))) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 10);
  EXPECT_EQ(lowest_remaining.load(), 10 - 8 * 200);
}

TEST(MemoryStore, CountAnswersWhatTakeWouldAndAlwaysAnswers) {
  std::atomic<std::uint32_t> clock{kStart};
  MemoryStore store(clock);
  for (int i = 0; i < 11; ++i) {
    const std::optional<Decision> d = support::RunToEnd(store.Count("192.0.2.9"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->remaining, 9 - i);
    EXPECT_EQ(d->admitted, i < 10);
    EXPECT_EQ(d->reset_in, 10u);
  }
}

TEST(SecondsClock, IsUnixSeconds) {
  const auto now = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const std::int64_t before = now();
  const std::int64_t clock = SecondsClock().load();
  const std::int64_t after = now();
  EXPECT_GE(clock, before - 1);
  EXPECT_LE(clock, after);
}

}  // namespace
}  // namespace hostprobe::ratelimit

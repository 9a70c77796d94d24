#include "ratelimit/fallback_store.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "ratelimit/memory_store.h"
#include "support/run_to_end.h"

namespace hostprobe::ratelimit {
namespace {

// A shared store that answers whatever the test sets, and counts the questions.
class ScriptedStore final : public WindowStore {
 public:
  boost::asio::awaitable<std::optional<Decision>> Count(const std::string&) override {
    ++asked;
    co_return answer;
  }
  std::optional<Decision> answer;
  int asked = 0;
};

TEST(FallbackStore, CountsLocallyOnlyWhenTheSharedStoreGivesNoAnswer) {
  std::atomic<std::uint32_t> clock{1'765'550'000};
  auto shared = std::make_shared<ScriptedStore>();
  auto local = std::make_shared<MemoryStore>(clock);
  FallbackStore store(shared, local);
  const auto fallbacks = metrics::Global().rate_limit_fallbacks.Value();

  shared->answer = Decision{false, -3, 4};
  std::optional<Decision> d = support::RunToEnd(store.Count("192.0.2.5"));
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->admitted);
  EXPECT_EQ(d->remaining, -3);
  EXPECT_EQ(d->reset_in, 4u);
  EXPECT_EQ(local->table().Size(), 0u) << "answered by the shared store: nothing counted locally";
  EXPECT_EQ(metrics::Global().rate_limit_fallbacks.Value(), fallbacks);

  shared->answer.reset();
  for (int i = 0; i < 2; ++i) {
    d = support::RunToEnd(store.Count("192.0.2.5"));
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->admitted);
    EXPECT_EQ(d->remaining, 9 - i);
    EXPECT_EQ(d->reset_in, 10u);
  }
  EXPECT_EQ(shared->asked, 3);
  EXPECT_EQ(metrics::Global().rate_limit_fallbacks.Value(), fallbacks + 2);
}

}  // namespace
}  // namespace hostprobe::ratelimit

#include "middleware/rate_limit.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/chain_testutil.h"
#include "ratelimit/memory_store.h"

namespace hostprobe::middleware {
namespace {

using testing::MakeRequest;
using testing::Outcome;
using testing::RecordingNext;
using testing::RunChain;

constexpr std::uint32_t kStart = 1'765'550'000;  // the window under test opens here

// A stage on a fake seconds clock, ending in a recording next.
class RateLimitTest : public ::testing::Test {
 protected:
  Outcome Send(const std::string& peer = "192.0.2.1") {
    return RunChain(MakeRequest("GET", "/robots.txt", {}, peer), chain_);
  }
  void At(std::uint32_t offset) { clock_.store(kStart + offset); }

  static void ExpectAdmitted(const Outcome& out, int remaining, int reset) {
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.result->ok());
    EXPECT_EQ(out.context->Status(), 200);
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Limit"), "10");
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Remaining"), std::to_string(remaining));
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Reset"), std::to_string(reset));
    EXPECT_EQ(out.context->ResponseHeader("Retry-After"), "");
  }
  static void ExpectRefused(const Outcome& out, int retry_after) {
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.result->ok()) << "a refusal is an answer, not an error";
    EXPECT_EQ(out.context->Status(), 429);
    EXPECT_EQ(out.context->ResponseBody(), "Too Many Requests");
    EXPECT_EQ(out.context->ResponseHeader("Retry-After"), std::to_string(retry_after));
    ExpectNoRateLimitHeaders(out);
  }
  static void ExpectNoRateLimitHeaders(const Outcome& out) {
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Limit"), "");
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Remaining"), "");
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Reset"), "");
  }

  std::atomic<std::uint32_t> clock_{kStart};
  std::shared_ptr<ratelimit::MemoryStore> limiter_ = std::make_shared<ratelimit::MemoryStore>(clock_);
  RecordingNext next_;
  std::vector<server::Handler> chain_ = {RateLimitStage(limiter_), next_.Handler()};
};

TEST_F(RateLimitTest, TenAdmittedInFirstSecondThenRetryAfterRestOfWindow) {
  for (int i = 0; i < 10; ++i) ExpectAdmitted(Send(), 9 - i, 10);
  EXPECT_EQ(next_.calls(), 10);
  At(3);
  ExpectRefused(Send(), 7);
  EXPECT_EQ(next_.calls(), 10) << "a refused request never reaches the handler";
  At(9);
  ExpectRefused(Send(), 1);
  At(10);
  ExpectAdmitted(Send(), 9, 10);
  EXPECT_EQ(next_.calls(), 11);
}

TEST_F(RateLimitTest, ResetCountsDownWithinTheWindow) {
  ExpectAdmitted(Send(), 9, 10);
  At(4);
  ExpectAdmitted(Send(), 8, 6);
  At(9);
  ExpectAdmitted(Send(), 7, 1);
  At(12);
  ExpectAdmitted(Send(), 9, 10);  // the window that opened at 0 ended at 10
}

TEST_F(RateLimitTest, RefusedRequestsCountButNeverExtendTheWindow) {
  for (int i = 0; i < 10; ++i) (void)Send();
  for (std::uint32_t s = 1; s <= 9; ++s) {
    At(s);
    ExpectRefused(Send(), static_cast<int>(10 - s));
    ExpectRefused(Send(), static_cast<int>(10 - s));
  }
  At(10);
  ExpectAdmitted(Send(), 9, 10);
}

TEST_F(RateLimitTest, AddressesHaveIndependentWindows) {
  for (int i = 0; i < 10; ++i) (void)Send("192.0.2.1");
  ExpectRefused(Send("192.0.2.1"), 10);
  At(2);
  ExpectAdmitted(Send("192.0.2.2"), 9, 10);
  ExpectRefused(Send("192.0.2.1"), 8);
  ExpectAdmitted(Send("192.0.2.2"), 8, 10);
}

TEST_F(RateLimitTest, HeadersAreSetAfterNextReturnsAndReplaceEarlierOnes) {
  RecordingNext next([](server::Context& c) -> base::Status {
    c.SetHeader("X-RateLimit-Remaining", "set too early");
    if (c.ResponseHeader("X-RateLimit-Limit") != "") throw std::logic_error("headers set before next");
    return base::Error("Cannot GET /nothing", 404);
  });
  const std::vector<server::Handler> chain = {RateLimitStage(limiter_), next.Handler()};
  auto out = RunChain(MakeRequest("GET", "/nothing"), chain);
  ASSERT_FALSE(out.fault);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Text(), "Cannot GET /nothing");
  EXPECT_EQ(out.result->error().HttpStatus(), 404);
  EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Limit"), "10");
  EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Remaining"), "9");
  EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Reset"), "10");
  int remaining_headers = 0;
  for (const auto& h : out.context->ResponseHeaders()) remaining_headers += h.name == "X-RateLimit-Remaining";
  EXPECT_EQ(remaining_headers, 1);
}

TEST_F(RateLimitTest, FaultPassingThroughLeavesNoHeadersButIsCounted) {
  RecordingNext next([](server::Context&) -> base::Status { throw std::runtime_error("T"); });
  const std::vector<server::Handler> chain = {RateLimitStage(limiter_), next.Handler()};
  auto out = RunChain(MakeRequest(), chain);
  ASSERT_TRUE(out.fault);
  ExpectNoRateLimitHeaders(out);
  ExpectAdmitted(Send("127.0.0.1"), 8, 10);
}

TEST_F(RateLimitTest, ExpiredEntryStartsAFreshWindowEvenBeforeCleanUp) {
  ExpectAdmitted(Send(), 9, 10);
  At(25);
  EXPECT_EQ(limiter_->table().Size(), 1u);
  ExpectAdmitted(Send(), 9, 10);
}

TEST_F(RateLimitTest, CleanUpNeverDropsALiveWindow) {
  for (int i = 0; i < 5; ++i) (void)Send();
  At(9);
  limiter_->table().Sweep();
  EXPECT_EQ(limiter_->table().Size(), 1u);
  ExpectAdmitted(Send(), 4, 1);  // same window: the sweep kept the count
  // The last put was at 9, so the item lives until 19 whatever the window did.
  At(18);
  limiter_->table().Sweep();
  EXPECT_EQ(limiter_->table().Size(), 1u);
  At(19);
  limiter_->table().Sweep();
  EXPECT_EQ(limiter_->table().Size(), 0u);
}

TEST(RateLimitMiddleware, FirstRequestOnTheRealClockOpensAFullWindow) {
  RecordingNext next;
  const std::vector<server::Handler> chain = {RateLimitMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest("GET", "/robots.txt", {}, "203.0.113.9"), chain);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Remaining"), "9");
  EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Reset"), "10");
}

// A store that never answers, as a Redis store would while away if nothing stood in for it.
class SilentStore final : public ratelimit::WindowStore {
 public:
  boost::asio::awaitable<std::optional<ratelimit::Decision>> Count(const std::string& key) override {
    keys.push_back(key);
    co_return std::nullopt;
  }
  std::vector<std::string> keys;
};

TEST(RateLimitStage, StoreThatCannotCountLetsTheRequestThroughUnmarked) {
  auto store = std::make_shared<SilentStore>();
  RecordingNext next;
  const std::vector<server::Handler> chain = {RateLimitStage(store), next.Handler()};
  for (int i = 0; i < 12; ++i) {
    auto out = RunChain(MakeRequest("GET", "/robots.txt", {}, "198.51.100.3"), chain);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.context->Status(), 200);
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Remaining"), "");
    EXPECT_EQ(out.context->ResponseHeader("Retry-After"), "");
  }
  EXPECT_EQ(next.calls(), 12);
  ASSERT_EQ(store->keys.size(), 12u);
  EXPECT_EQ(store->keys.front(), "198.51.100.3");
}

// A request counted at its head is answered by that count: the store is not asked again.
TEST(RateLimitStage, EarlyCountIsAnsweredByAndNotCountedAgain) {
  auto store = std::make_shared<SilentStore>();
  RecordingNext next;
  const std::vector<server::Handler> chain = {RateLimitStage(store), next.Handler()};
  const struct {
    const char* name;
    std::optional<ratelimit::Decision> decision;
    int status;
    const char* remaining;
    const char* retry_after;
  } cases[] = {
      {"admitted", ratelimit::Decision{true, 4, 7}, 200, "4", ""},
      {"refused", ratelimit::Decision{false, -1, 6}, 429, "", "6"},
      {"store could not count", std::nullopt, 200, "", ""},
  };
  for (const auto& c : cases) {
    server::Request request = MakeRequest("GET", "/robots.txt", {}, "198.51.100.3");
    request.early = EarlyCount{c.decision};
    auto out = RunChain(std::move(request), chain);
    ASSERT_TRUE(out.result.has_value()) << c.name;
    EXPECT_EQ(out.context->Status(), c.status) << c.name;
    EXPECT_EQ(out.context->ResponseHeader("X-RateLimit-Remaining"), c.remaining) << c.name;
    EXPECT_EQ(out.context->ResponseHeader("Retry-After"), c.retry_after) << c.name;
  }
  EXPECT_EQ(next.calls(), 2);
  EXPECT_TRUE(store->keys.empty());
}

TEST(RateLimitStage, AnIPv6ClientIsCountedByItsSlash64) {
  auto store = std::make_shared<SilentStore>();
  RecordingNext next;
  const std::vector<server::Handler> chain = {RateLimitStage(store), next.Handler()};
  for (const char* peer : {"2001:db8:1:2::1", "2001:db8:1:2:abcd::9", "::ffff:192.0.2.1"}) {
    RunChain(MakeRequest("GET", "/robots.txt", {}, peer), chain);
  }
  EXPECT_EQ(store->keys, (std::vector<std::string>{"2001:db8:1:2::/64", "2001:db8:1:2::/64", "192.0.2.1"}));
}

}  // namespace
}  // namespace hostprobe::middleware

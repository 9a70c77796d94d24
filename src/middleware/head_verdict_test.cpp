#include "middleware/head_verdict.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/rate_limit.h"
#include "support/run_to_end.h"

namespace hostprobe::middleware {
namespace {

// Counts every key it is asked about and refuses from the third request on.
class CountingStore final : public ratelimit::WindowStore {
 public:
  boost::asio::awaitable<std::optional<ratelimit::Decision>> Count(const std::string& key) override {
    keys.push_back(key);
    const auto n = static_cast<std::int64_t>(keys.size());
    co_return ratelimit::Decision{n <= 2, 2 - n, 10};
  }
  std::vector<std::string> keys;
};

http::RequestHead Head(std::string authorization) {
  http::RequestHead head;
  head.method = "POST";
  head.path = "/ping/single";
  if (!authorization.empty()) head.fields.push_back({"Authorization", std::move(authorization)});
  return head;
}

TEST(HeadVerdictHook, BodiesOfRequestsTheStagesWillRefuseAreNotWanted) {
  auto store = std::make_shared<CountingStore>();
  const server::HeadHook hook = HeadVerdictHook(BasicCredentials("admin", "secret"), store);
  const std::string good = "Basic YWRtaW46c2VjcmV0";  // admin:secret
  const struct {
    const char* name;
    std::string authorization;
    bool body_wanted;
    std::optional<std::int64_t> remaining;  // of the noted count; none: nothing counted
  } cases[] = {
      {"no credentials", "", false, std::nullopt},
      {"wrong password", "Basic YWRtaW46d3Jvbmc=", false, std::nullopt},
      {"two blanks", "Basic  YWRtaW46c2VjcmV0", false, std::nullopt},
      {"first admitted", good, true, 1},
      {"second admitted", "bAsIc YWRtaW46c2VjcmV0", true, 0},
      {"over the limit", good, false, -1},
  };
  for (const auto& c : cases) {
    const server::HeadVerdict verdict = support::RunToEnd(hook(Head(c.authorization), "2001:db8::7"));
    EXPECT_EQ(verdict.body_wanted, c.body_wanted) << c.name;
    const auto* count = std::any_cast<EarlyCount>(&verdict.note);
    ASSERT_EQ(count != nullptr, c.remaining.has_value()) << c.name;
    if (count != nullptr) {
      ASSERT_TRUE(count->decision.has_value()) << c.name;
      EXPECT_EQ(count->decision->remaining, *c.remaining) << c.name;
    }
  }
  // Refused credentials are never counted; the key is the stage's own.
  EXPECT_EQ(store->keys, (std::vector<std::string>(3, "2001:db8::/64")));
}

}  // namespace
}  // namespace hostprobe::middleware

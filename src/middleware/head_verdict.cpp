#include "middleware/head_verdict.h"

#include <utility>

#include "middleware/rate_limit.h"

namespace hostprobe::middleware {

server::HeadHook HeadVerdictHook(BasicCredentials credentials, std::shared_ptr<ratelimit::WindowStore> store) {
  return [credentials = std::move(credentials), store = std::move(store)](
             const http::RequestHead& head, const std::string& client) -> boost::asio::awaitable<server::HeadVerdict> {
    server::HeadVerdict verdict;
    if (!credentials.Admit(head.Get("Authorization"))) {
      verdict.body_wanted = false;
      co_return verdict;
    }
    EarlyCount count{co_await store->Count(RateLimitKey(client))};
    verdict.body_wanted = !count.decision || count.decision->admitted;
    verdict.note = std::move(count);
    co_return verdict;
  };
}

}  // namespace hostprobe::middleware

#include "middleware/rate_limit.h"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "metrics/metrics.h"
#include "middleware/texts.h"
#include "ratelimit/memory_store.h"
#include "server/client_address.h"

namespace hostprobe::middleware {

std::string RateLimitKey(std::string_view client_address) { return server::ClientKey(client_address); }

server::Handler RateLimitStage(std::shared_ptr<ratelimit::WindowStore> store) {
  return [store = std::move(store)](server::Context& c) -> boost::asio::awaitable<base::Status> {
    std::optional<ratelimit::Decision> decision;
    if (const auto* early = std::any_cast<EarlyCount>(&c.Early())) {
      decision = early->decision;
    } else {
      decision = co_await store->Count(RateLimitKey(c.PeerAddress()));
    }
    if (!decision) co_return co_await c.Next();
    if (!decision->admitted) {
      metrics::Global().rate_limit_refusals.Add();
      c.SetHeader(std::string(texts::kRetryAfter), std::to_string(decision->reset_in));
      c.SetStatus(429);
      c.SetBody(std::string(texts::kTooManyRequests));
      co_return base::Status::Ok();
    }
    // Set only once the rest has returned: an error result keeps them on its error answer, while
    // a fault passing through leaves none.
    base::Status result = co_await c.Next();
    c.SetHeader(std::string(texts::kLimitHeader), std::to_string(ratelimit::kMaxRequests));
    c.SetHeader(std::string(texts::kRemainingHeader), std::to_string(decision->remaining));
    c.SetHeader(std::string(texts::kResetHeader), std::to_string(decision->reset_in));
    co_return result;
  };
}

server::Handler RateLimitMiddleware() { return RateLimitStage(ratelimit::MemoryStore::Start()); }

server::Handler RateLimitMiddleware(std::shared_ptr<ratelimit::WindowStore> store) {
  return RateLimitStage(std::move(store));
}

}  // namespace hostprobe::middleware

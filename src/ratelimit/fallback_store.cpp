#include "ratelimit/fallback_store.h"

#include "metrics/metrics.h"

namespace hostprobe::ratelimit {

boost::asio::awaitable<std::optional<Decision>> FallbackStore::Count(const std::string& key) {
  if (std::optional<Decision> counted = co_await shared_->Count(key)) co_return counted;
  metrics::Global().rate_limit_fallbacks.Add();
  co_return co_await local_->Count(key);
}

}  // namespace hostprobe::ratelimit

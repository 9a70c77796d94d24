// Fixed-window counting: a window opens with a client's first request and lasts
// kRateLimitWindowSeconds of the seconds clock whatever happens in it.
#include "middleware/rate_limiter.h"

#include <string>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "middleware/rate_limit_redis.h"

namespace hostprobe::middleware {

std::optional<RateLimitEntry> RateLimitStore::Get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  const auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  if (it->second.expiresAt != 0 && it->second.expiresAt <= clock_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return it->second.entry;
}

void RateLimitStore::Set(const std::string& key, RateLimitEntry entry, std::uint32_t lifetime_seconds) {
  const std::uint32_t expires_at =
      lifetime_seconds == 0 ? 0 : clock_.load(std::memory_order_relaxed) + lifetime_seconds;
  std::unique_lock lock(mutex_);
  items_.insert_or_assign(key, Item{entry, expires_at});
}

void RateLimitStore::Sweep() {
  const std::uint32_t now = clock_.load(std::memory_order_relaxed);
  const auto expired = [now](const Item& item) { return item.expiresAt != 0 && item.expiresAt <= now; };
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [key, item] : items_) {
      if (expired(item)) keys.push_back(key);
    }
  }
  if (keys.empty()) return;
  std::unique_lock lock(mutex_);
  for (const auto& key : keys) {
    const auto it = items_.find(key);
    if (it != items_.end() && expired(it->second)) items_.erase(it);
  }
}

std::size_t RateLimitStore::Size() const {
  std::shared_lock lock(mutex_);
  return items_.size();
}

RateLimitDecision RateLimiter::Take(const std::string& key) {
  std::lock_guard lock(mutex_);
  RateLimitEntry entry = store_.Get(key).value_or(RateLimitEntry{});
  const std::uint64_t now = clock_.load(std::memory_order_relaxed);
  if (entry.resetAt == 0) {
    entry.resetAt = now + kRateLimitWindowSeconds;
  } else if (now >= entry.resetAt) {
    entry.hits = 0;
    entry.resetAt = now + kRateLimitWindowSeconds;
  }
  // Counted before the test, so refused requests count too; they never move resetAt.
  ++entry.hits;
  RateLimitDecision decision;
  decision.resetIn = entry.resetAt - now;
  decision.remaining = kRateLimitMax - entry.hits;
  decision.admitted = decision.remaining >= 0;
  // Each put pushes the expiry to a full window after this request, which is never before the
  // window ends, so the store's lifetime only bounds memory and never cuts a window short.
  store_.Set(key, entry, kRateLimitWindowSeconds);
  return decision;
}

server::Handler RateLimitStage(std::shared_ptr<RateLimiter> limiter, std::shared_ptr<RedisWindows> shared) {
  return [limiter = std::move(limiter),
          shared = std::move(shared)](server::Context& c) -> boost::asio::awaitable<base::Status> {
    std::optional<SharedWindow> counted;
    if (shared) {
      counted = co_await shared->Count(c.PeerAddress());
      if (!counted) metrics::Global().rate_limit_fallbacks.Add();
    }
    const RateLimitDecision decision = counted ? DecisionFrom(*counted) : limiter->Take(c.PeerAddress());
    if (!decision.admitted) {
      metrics::Global().rate_limit_refusals.Add();
      c.SetHeader("Retry-After", std::to_string(decision.resetIn));
      c.SetStatus(429);
      c.SetBody("Too Many Requests");
      co_return base::Status::Ok();
    }
    // Set only once the rest has returned: an error result keeps them on its error answer, while
    // a fault passing through leaves none.
    base::Status result = co_await c.Next();
    c.SetHeader("X-RateLimit-Limit", std::to_string(kRateLimitMax));
    c.SetHeader("X-RateLimit-Remaining", std::to_string(decision.remaining));
    c.SetHeader("X-RateLimit-Reset", std::to_string(decision.resetIn));
    co_return result;
  };
}

}  // namespace hostprobe::middleware

// The fixed-window counter behind the rate-limit stage, apart from the server and from real time
// so that tests can drive it with a fake seconds clock: the store of per-client entries and the
// counting step that the stage runs for each request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "server/context.h"

namespace hostprobe::middleware {

inline constexpr std::int64_t kRateLimitMax = 10;
inline constexpr std::uint32_t kRateLimitWindowSeconds = 10;

// One client's standing: requests counted in the current window (refused ones included) and the
// Unix second at which the window ends (0 before the first request).
struct RateLimitEntry {
  std::int64_t hits = 0;
  std::uint64_t resetAt = 0;
};

// Key -> entry with an expiry in seconds-clock time (0 meaning never). Thread-safe: a
// reader/writer lock of its own guards the map; callers holding another lock take it first.
class RateLimitStore {
 public:
  explicit RateLimitStore(const std::atomic<std::uint32_t>& clock) : clock_(clock) {}

  // The key's entry; nullopt when there is none or the clock has reached its expiry.
  std::optional<RateLimitEntry> Get(const std::string& key) const;
  // Stores the entry with expiry = clock + lifetime_seconds (never, for 0), replacing any item.
  void Set(const std::string& key, RateLimitEntry entry, std::uint32_t lifetime_seconds);
  // Reads the clock once, collects the expired keys under the read lock, then deletes under the
  // write lock each of them whose item is still expired (one replaced meanwhile survives).
  void Sweep();
  std::size_t Size() const;

 private:
  struct Item {
    RateLimitEntry entry;
    std::uint32_t expiresAt = 0;
  };

  const std::atomic<std::uint32_t>& clock_;
  mutable std::shared_mutex mutex_;  // guards items_
  std::unordered_map<std::string, Item> items_;
};

struct RateLimitDecision {
  bool admitted = false;
  std::int64_t remaining = 0;  // below 0 when refused
  std::uint64_t resetIn = 0;   // seconds until the window ends, 1 to 10
};

// The counting step for one request. Thread-safe: one lock for all keys, held from reading the
// entry to writing it back, so counts are exact under any parallelism. Lock order: this lock,
// then the store's.
class RateLimiter {
 public:
  explicit RateLimiter(const std::atomic<std::uint32_t>& clock) : clock_(clock), store_(clock) {}

  RateLimitDecision Take(const std::string& key);
  RateLimitStore& store() { return store_; }

 private:
  const std::atomic<std::uint32_t>& clock_;
  std::mutex mutex_;  // serialises Take's read-modify-write of an entry
  RateLimitStore store_;
};

class RedisWindows;

// The stage around a limiter, keyed by the client's IP address (Context::PeerAddress). With
// `shared`, each request is counted there first and in `limiter` only when `shared` gives no
// answer. Refused: "Retry-After" = resetIn, 429, body "Too Many Requests", success returned,
// nothing passed on. Admitted: passes on, and once the rest has returned (not when it throws) sets
// "X-RateLimit-Limit", "X-RateLimit-Remaining" and "X-RateLimit-Reset", returning the rest's
// result unchanged.
server::Handler RateLimitStage(std::shared_ptr<RateLimiter> limiter, std::shared_ptr<RedisWindows> shared = nullptr);

}  // namespace hostprobe::middleware

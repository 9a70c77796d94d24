// The rate limit's window store: where each client's fixed window is counted. The stage asks one
// question of it per request; the memory store, the Redis store and the fallback rule between
// them all answer it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace hostprobe::ratelimit {

inline constexpr std::int64_t kMaxRequests = 10;
inline constexpr std::uint32_t kWindowSeconds = 10;

// A client's standing once one more request of it has been counted.
struct Decision {
  bool admitted = false;
  std::int64_t remaining = 0;  // requests left in the window; below 0 when refused
  std::uint64_t reset_in = 0;  // seconds until the window ends, 1 to kWindowSeconds
};

class WindowStore {
 public:
  virtual ~WindowStore() = default;

  // Counts one request of `key` in its current window (opening a window of kWindowSeconds with the
  // first) and answers the standing that follows. nullopt: this store cannot count now (only a store
  // that talks to another process says so; the fallback rule then counts elsewhere). Thread-safe.
  virtual boost::asio::awaitable<std::optional<Decision>> Count(const std::string& key) = 0;
};

}  // namespace hostprobe::ratelimit

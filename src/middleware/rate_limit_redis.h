// Rate-limit windows kept in Redis, so that every instance of a fleet counts a client's requests
// in one shared window: one script round trip per request (count and expiry together), each bounded
// by a short time-out. While Redis is away or slow, Count answers nothing at once and the stage
// counts in its in-memory windows; one WARNING entry marks each outage, one INFO entry its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.h"
#include "middleware/rate_limiter.h"
#include "middleware/redis_asio.h"

namespace hostprobe::middleware {

struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 6379;
  std::uint32_t db = 0;
  std::string user;      // AUTH user (Redis 6 ACL); empty: the default user
  std::string password;  // AUTH when not empty; never logged

  // "host:port/db", for the log: no credentials.
  std::string Display() const;
};

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]; the port defaults to 6379, the database to 0.
// Error: "hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as redis://127.0.0.1:6379/0, not
// \"URL\"", the URL's password shown as "xxxxx".
base::Result<RedisEndpoint> ParseRedisUrl(std::string_view url);

// One client's window as Redis holds it after counting a request.
struct SharedWindow {
  std::int64_t hits = 0;     // requests in the window, this one included
  std::int64_t ttl_ms = 0;   // until the window ends
};

// The same answer the in-memory windows give: remaining = max - hits, reset = the expiry rounded
// up to whole seconds (1 to the window length).
RateLimitDecision DecisionFrom(const SharedWindow& window);

class RedisWindows : public std::enable_shared_from_this<RedisWindows> {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{50};

  // Connects in the background on a strand of `io` and keeps reconnecting with back-off (0.1 s
  // doubling to 5 s) while Redis is away. The object lives for the rest of the process, its
  // connection and timers on `io`, so `io` must only be destroyed at exit.
  static std::shared_ptr<RedisWindows> Start(boost::asio::io_context& io, RedisEndpoint endpoint,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);

  // Counts one request of `key` in its shared window (opening a window of kRateLimitWindowSeconds
  // with the first). nullopt, and the caller counts in memory: at once while Redis is away; after
  // `timeout` when its reply is late, which also starts an outage when no reply at all has come
  // for that long. Thread-safe.
  boost::asio::awaitable<std::optional<SharedWindow>> Count(const std::string& key);

  // True while counts go to Redis.
  bool Up() const { return up_.load(std::memory_order_relaxed); }

 private:
  struct Call;
  RedisWindows(boost::asio::io_context& io, RedisEndpoint endpoint, std::chrono::milliseconds timeout);

  void Connect();
  void Issue(const std::shared_ptr<Call>& call, const std::string& key);
  // Ends the connection we hold (if any) and starts an outage.
  void Drop(const std::string& reason);
  // Starts (or continues) an outage: WARNING once, then a reconnection after the back-off.
  void Failed(const std::string& reason);
  void Ready();
  static void OnConnect(const redisAsyncContext* c, int status);
  static void OnDisconnect(const redisAsyncContext* c, int status);
  static void OnSetupReply(redisAsyncContext* c, void* reply, void* privdata);
  static void OnCount(redisAsyncContext* c, void* reply, void* privdata);

  RedisStrand strand_;
  const RedisEndpoint endpoint_;
  const std::chrono::milliseconds timeout_;
  std::atomic<bool> up_{false};
  // Used on strand_ only.
  redisAsyncContext* ac_ = nullptr;
  bool outage_ = false;  // its WARNING is written, its INFO not yet
  std::chrono::steady_clock::time_point last_reply_;
  std::chrono::milliseconds backoff_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer connect_timer_;
  std::shared_ptr<RedisWindows> self_;  // keeps the object for the life of the process
};

}  // namespace hostprobe::middleware

// Rate-limit windows kept in Redis, so that every instance of a fleet counts a client's requests
// in one shared window: one script round trip per request (count and expiry together), each bounded
// by a short time-out and a reply-size bound. While Redis is away, slow or misbehaving, Count
// answers nothing (the fallback rule counts elsewhere); one WARNING entry marks each outage, one
// INFO entry its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ratelimit/redis_asio.h"
#include "ratelimit/redis_url.h"
#include "ratelimit/window_store.h"

namespace hostprobe::ratelimit {

// One client's window as Redis holds it after counting a request.
struct SharedWindow {
  std::int64_t hits = 0;    // requests in the window, this one included
  std::int64_t ttl_ms = 0;  // until the window ends
};

// The same answer the memory store gives: remaining = max - hits, reset = the expiry rounded up to
// whole seconds (1 to the window length).
Decision DecisionFrom(const SharedWindow& window);

class RedisStore final : public WindowStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{50};
  // The commands sent need only replies of a few dozen bytes.
  static constexpr std::size_t kMostReplyBytes = 64 * 1024;

  // Connects in the background on a strand of `io` and keeps reconnecting with back-off (0.1 s
  // doubling to 5 s) while Redis is away. The object lives for the rest of the process, its
  // connection and timers on `io`, so `io` must only be destroyed at exit.
  static std::shared_ptr<RedisStore> Start(boost::asio::io_context& io, RedisEndpoint endpoint,
                                           std::chrono::milliseconds timeout = kDefaultTimeout);

  // Counts one request of `key` in its shared window. nullopt: at once while Redis is away; after
  // `timeout` when its reply is late, which also ends the connection and starts an outage when a
  // reply is begun and not finished, or no reply at all has come for that long. A reply larger than
  // kMostReplyBytes, an error or any other unexpected reply ends the connection too. Thread-safe.
  boost::asio::awaitable<std::optional<Decision>> Count(const std::string& key) override;

  // Ends the connection and every timer and lets go of the object; Count then answers nothing.
  // For tests, whose io_context ends before the process does. Thread-safe.
  void Stop();

  // True while counts go to Redis.
  bool Up() const { return up_.load(std::memory_order_relaxed); }
  // For tests: the most bytes one reply has held at once on any connection so far.
  std::size_t LargestReplyBytes() const { return largest_reply_.load(std::memory_order_relaxed); }

 private:
  struct Call;
  RedisStore(boost::asio::io_context& io, RedisEndpoint endpoint, std::chrono::milliseconds timeout);

  void Connect();
  boost::asio::awaitable<void> Dial();
  void Issue(const std::shared_ptr<Call>& call, const std::string& key);
  void Late(const std::shared_ptr<Call>& call);
  // Ends the connection we hold (if any) and starts an outage.
  void Drop(const std::string& reason);
  // Starts (or continues) an outage: WARNING once, then a reconnection after the back-off.
  void Failed(const std::string& reason);
  void Ready();
  void NoteLargest();
  static void OnConnect(const redisAsyncContext* c, int status);
  static void OnDisconnect(const redisAsyncContext* c, int status);
  static void OnSetupReply(redisAsyncContext* c, void* reply, void* privdata);
  static void OnCount(redisAsyncContext* c, void* reply, void* privdata);

  RedisStrand strand_;
  const RedisEndpoint endpoint_;
  const std::chrono::milliseconds timeout_;
  std::atomic<bool> up_{false};
  std::atomic<std::size_t> largest_reply_{0};
  // Used on strand_ only.
  redisAsyncContext* ac_ = nullptr;
  std::shared_ptr<ReplyMeter> meter_;  // of ac_, and kept after it ends for its disconnect's reason
  bool stopped_ = false;
  bool outage_ = false;                // its WARNING is written, its INFO not yet
  std::chrono::steady_clock::time_point last_reply_;
  std::chrono::milliseconds backoff_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer connect_timer_;
  std::shared_ptr<RedisStore> self_;  // keeps the object for the life of the process
};

}  // namespace hostprobe::ratelimit

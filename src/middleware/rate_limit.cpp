// The production wiring of the rate limit: the real seconds clock and the two background threads.
// Every check reads the clock variable, never the system clock, which keeps the hot path to one
// atomic load.
#include "middleware/rate_limit.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "middleware/rate_limiter.h"

namespace hostprobe::middleware {
namespace {

// Plain static storage with a trivial destructor: detached threads may still read or write it
// while the process exits.
std::atomic<std::uint32_t> g_seconds{0};

std::uint32_t UnixSecondsNow() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void RefreshSecondsForever() {
  using namespace std::chrono;
  for (;;) {
    // Wake just after the next turn of the second rather than a second after the last wake, so
    // the clock never drifts further behind real time.
    const auto next = time_point_cast<seconds>(system_clock::now()) + seconds(1) + milliseconds(1);
    std::this_thread::sleep_until(next);
    g_seconds.store(UnixSecondsNow(), std::memory_order_relaxed);
  }
}

void SweepWhileAlive(std::weak_ptr<RateLimiter> weak) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::shared_ptr<RateLimiter> limiter = weak.lock();
    if (!limiter) return;
    limiter->store().Sweep();
  }
}

}  // namespace

const std::atomic<std::uint32_t>& SecondsClock() {
  static std::once_flag started;
  std::call_once(started, [] {
    g_seconds.store(UnixSecondsNow(), std::memory_order_relaxed);
    std::thread(RefreshSecondsForever).detach();
  });
  return g_seconds;
}

server::Handler RateLimitMiddleware() { return RateLimitMiddleware(nullptr); }

server::Handler RateLimitMiddleware(std::shared_ptr<RedisWindows> shared) {
  auto limiter = std::make_shared<RateLimiter>(SecondsClock());
  std::thread(SweepWhileAlive, std::weak_ptr<RateLimiter>(limiter)).detach();
  return RateLimitStage(std::move(limiter), std::move(shared));
}

}  // namespace hostprobe::middleware

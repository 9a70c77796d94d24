#include "ratelimit/seconds_clock.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace hostprobe::ratelimit {
namespace {

// Plain static storage with a trivial destructor: the detached thread may still write it while the
// process exits.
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

}  // namespace

const std::atomic<std::uint32_t>& SecondsClock() {
  static std::once_flag started;
  std::call_once(started, [] {
    g_seconds.store(UnixSecondsNow(), std::memory_order_relaxed);
    std::thread(RefreshSecondsForever).detach();
  });
  return g_seconds;
}

}  // namespace hostprobe::ratelimit

#include "logging/local_clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace hostprobe::logging::detail {

namespace {
std::atomic<WallClock> g_clock{nullptr};
std::once_flag g_tz_once;
}  // namespace

void SetWallClock(WallClock clock) { g_clock.store(clock, std::memory_order_release); }

std::chrono::system_clock::time_point Now() {
  const WallClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  // localtime_r need not read TZ itself (POSIX); tzset once makes the host's zone apply.
  std::call_once(g_tz_once, [] { tzset(); });
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Floor, not truncation toward zero, so that a moment before 1970 keeps its own second.
  const auto whole = std::chrono::floor<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - whole).count();
  const time_t secs = static_cast<time_t>(whole.time_since_epoch().count());
  // Every entry reads the local time twice and a request makes two entries, nearly always within
  // one second: each thread keeps its last conversion (the zone is fixed after the first call).
  thread_local time_t cached_secs = 0;
  thread_local tm cached{};
  thread_local bool cached_valid = false;
  if (!cached_valid || cached_secs != secs) {
    localtime_r(&secs, &cached);
    cached_secs = secs;
    cached_valid = true;
  }
  const tm& local = cached;
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<int>(ms)};
}

}  // namespace hostprobe::logging::detail

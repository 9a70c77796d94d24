#include "logging/free_space.h"

#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "logging/texts.h"
#include "metrics/metrics.h"

namespace hostprobe::logging {

namespace {

// The coarse clock costs a few nanoseconds, and its few milliseconds of grain are nothing against
// the interval between readings.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SayOnStderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One write, so the line reaches standard error whole; nothing to do if it cannot.
  [[maybe_unused]] const auto written = write(STDERR_FILENO, line.data(), line.size());
}

FreeSpaceGuard::Options ProcessOptions(FreeSpaceFloor floor) {
  FreeSpaceGuard::Options options;
  options.floor = floor;
  options.directory = LogDirectory;
  return options;
}

// Replaced, never destroyed: an entry in flight may still hold the guard it loaded, and each guard
// is a few dozen bytes, made once at start (and a few times by tests).
std::atomic<FreeSpaceGuard*> g_guard{new FreeSpaceGuard(ProcessOptions(FreeSpaceFloor{}))};

// Guards replaced so far, kept reachable so that a leak checker does not take them for lost.
std::mutex g_retired_mutex;
std::vector<FreeSpaceGuard*>* const g_retired = new std::vector<FreeSpaceGuard*>();  // guarded by the mutex

void Install(FreeSpaceGuard* guard) {
  std::lock_guard lock(g_retired_mutex);
  g_retired->push_back(g_guard.exchange(guard));
}

}  // namespace

std::optional<FreeSpace> StatFileSystem(const std::string& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return FreeSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::uint64_t FreeSpaceFloor::BytesOf(std::uint64_t total_bytes) const {
  if (Disabled()) return 0;
  std::uint64_t floor = bytes > 0 ? bytes : std::numeric_limits<std::uint64_t>::max();
  if (percent > 0) {
    const long double share = static_cast<long double>(total_bytes) * percent / 100;
    floor = std::min(floor, static_cast<std::uint64_t>(share));
  }
  return floor;
}

FreeSpaceGuard::FreeSpaceGuard(Options options) : options_(std::move(options)) {
  if (!options_.directory) options_.directory = [] { return std::string("."); };
  if (!options_.say) options_.say = SayOnStderr;
}

bool FreeSpaceGuard::Admit(std::size_t bytes) {
  if (options_.floor.Disabled()) return true;
  const std::int64_t now = NowNs();
  if (admitted_since_reading_.load(std::memory_order_relaxed) >= options_.refresh_bytes ||
      now - last_reading_ns_.load(std::memory_order_relaxed) >= options_.refresh_interval.count()) {
    Refresh(now);
  }
  if (!writing_.load(std::memory_order_acquire)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  admitted_since_reading_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void FreeSpaceGuard::Refresh(std::int64_t now_ns) {
  // One reader at a time; the others go on with the verdict they have rather than wait for it.
  if (refreshing_.exchange(true, std::memory_order_acquire)) return;
  // Restarted before the reading, so that the threads arriving meanwhile stop asking for another.
  last_reading_ns_.store(now_ns, std::memory_order_relaxed);
  admitted_since_reading_.store(0, std::memory_order_relaxed);
  if (const auto reading = options_.source(options_.directory())) {
    const bool room = reading->free_bytes >= options_.floor.BytesOf(reading->total_bytes);
    // Only the one reader changes the verdict, so each change is said exactly once.
    if (room != writing_.load(std::memory_order_relaxed)) {
      writing_.store(room, std::memory_order_release);
      std::string line(room ? texts::kFloorClearedHead : texts::kBelowFloorHead);
      line.append(std::to_string(reading->free_bytes));
      line.append(room ? texts::kFloorClearedTail : texts::kBelowFloorTail);
      options_.say(line);
    }
  }
  refreshing_.store(false, std::memory_order_release);
}

void SetFreeSpaceFloor(FreeSpaceFloor floor) { Install(new FreeSpaceGuard(ProcessOptions(floor))); }

void SetFreeSpaceGuardForTest(FreeSpaceFloor floor, std::function<std::optional<FreeSpace>(const std::string&)> source,
                              std::function<void(std::string_view)> say) {
  FreeSpaceGuard::Options options = ProcessOptions(floor);
  if (source) options.source = std::move(source);
  options.say = std::move(say);
  options.refresh_bytes = 0;
  Install(new FreeSpaceGuard(std::move(options)));
}

namespace detail {

bool AdmitEntry(std::size_t bytes) {
  if (g_guard.load(std::memory_order_acquire)->Admit(bytes)) return true;
  metrics::Global().log_entries_dropped.Add();
  return false;
}

}  // namespace detail

}  // namespace hostprobe::logging

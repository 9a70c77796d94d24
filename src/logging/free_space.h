// The free-space floor of the log directory's file system: below it, log entries (day log and
// urls.csv alike) are dropped and counted instead of filling the disk, and writing resumes once the
// file system has room again. Each change is said once on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hostprobe::logging {

struct FreeSpace {
  std::uint64_t free_bytes = 0;  // what an unprivileged writer may still use
  std::uint64_t total_bytes = 0;
};

// statvfs of the file system holding `dir`; nothing when it cannot be read (e.g. `dir` is missing).
std::optional<FreeSpace> StatFileSystem(const std::string& dir);

// The floor is the smaller of `bytes` and `percent` of the file system, each counted only when not 0;
// both 0: no floor. The default is 5 % of the file system or 1 GiB, whichever is smaller.
struct FreeSpaceFloor {
  static constexpr std::uint64_t kDefaultBytes = std::uint64_t{1} << 30;
  static constexpr double kDefaultPercent = 5;
  std::uint64_t bytes = kDefaultBytes;
  double percent = kDefaultPercent;

  bool Disabled() const { return bytes == 0 && percent <= 0; }
  std::uint64_t BytesOf(std::uint64_t total_bytes) const;
};

// Decides, per entry, whether it may be written. The file system is read at most once per
// `refresh_interval` or per `refresh_bytes` admitted, whichever comes first; between readings the
// last verdict holds. A reading that fails keeps the last verdict (a missing directory is made by
// the next entry, and read the time after).
class FreeSpaceGuard {
 public:
  struct Options {
    FreeSpaceFloor floor;
    std::function<std::optional<FreeSpace>(const std::string&)> source = StatFileSystem;
    std::function<std::string()> directory;     // the directory to read; asked only on a reading
    std::function<void(std::string_view)> say;  // one line, no line feed; default: standard error
    std::chrono::nanoseconds refresh_interval = std::chrono::milliseconds(100);
    std::uint64_t refresh_bytes = std::uint64_t{1} << 20;
  };

  explicit FreeSpaceGuard(Options options);

  // True when an entry of `bytes` may be written; false counts it as dropped. Thread-safe and
  // lock-free: one thread at a time reads the file system while the others go by the last verdict.
  bool Admit(std::size_t bytes);
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Refresh(std::int64_t now_ns);

  Options options_;
  std::atomic<bool> writing_{true};
  std::atomic<bool> refreshing_{false};
  // Never read yet: the first entry reads at once.
  std::atomic<std::int64_t> last_reading_ns_{INT64_MIN / 2};
  std::atomic<std::uint64_t> admitted_since_reading_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// The guard both logs consult, reading LogDirectory(). Configure it before serving (main does so
// from HOSTPROBE_LOG_MIN_FREE), or in a test while no entry is being written: the options are not
// guarded against entries in flight. Passing no source keeps statvfs.
void SetFreeSpaceFloor(FreeSpaceFloor floor);
// For tests: the floor, the reading and the sayer of the process's guard; the reading is redone
// for every entry (refresh_bytes 0). Resets its verdict to "writing".
void SetFreeSpaceGuardForTest(FreeSpaceFloor floor, std::function<std::optional<FreeSpace>(const std::string&)> source,
                              std::function<void(std::string_view)> say);

namespace detail {
// Asks the process's guard for an entry of `bytes`; a refusal also counts in
// hostprobe_log_entries_dropped_total.
bool AdmitEntry(std::size_t bytes);
}  // namespace detail

}  // namespace hostprobe::logging

// The windows in this process's memory: a map of per-client entries on the seconds clock, and the
// counting step over it. Apart from real time, so that tests drive it with a fake clock.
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

#include "ratelimit/window_store.h"

namespace hostprobe::ratelimit {

// One client's standing: requests counted in the current window (refused ones included) and the
// Unix second at which the window ends (0 before the first request).
struct Entry {
  std::int64_t hits = 0;
  std::uint64_t reset_at = 0;
};

// Key -> entry with an expiry in seconds-clock time (0 meaning never). Thread-safe: a
// reader/writer lock of its own guards the map; callers holding another lock take it first.
class EntryTable {
 public:
  explicit EntryTable(const std::atomic<std::uint32_t>& clock) : clock_(clock) {}

  // The key's entry; nullopt when there is none or the clock has reached its expiry.
  std::optional<Entry> Get(const std::string& key) const;
  // Stores the entry with expiry = clock + lifetime_seconds (never, for 0), replacing any item.
  void Set(const std::string& key, Entry entry, std::uint32_t lifetime_seconds);
  // Reads the clock once, collects the expired keys under the read lock, then deletes under the
  // write lock each of them whose item is still expired (one replaced meanwhile survives).
  void Sweep();
  std::size_t Size() const;

 private:
  struct Item {
    Entry entry;
    std::uint32_t expires_at = 0;
  };

  const std::atomic<std::uint32_t>& clock_;
  mutable std::shared_mutex mutex_;  // guards items_
  std::unordered_map<std::string, Item> items_;
};

// Counts in an EntryTable. Thread-safe: one lock for all keys, held from reading the entry to
// writing it back, so counts are exact under any parallelism. Lock order: this lock, then the
// table's.
class MemoryStore final : public WindowStore {
 public:
  explicit MemoryStore(const std::atomic<std::uint32_t>& clock) : clock_(clock), table_(clock) {}

  // A store on SecondsClock() with a clean-up thread that sweeps its table once a second until the
  // store has been destroyed.
  static std::shared_ptr<MemoryStore> Start();

  // Always answers: the same as Take.
  boost::asio::awaitable<std::optional<Decision>> Count(const std::string& key) override;
  Decision Take(const std::string& key);
  EntryTable& table() { return table_; }

 private:
  const std::atomic<std::uint32_t>& clock_;
  std::mutex mutex_;  // serialises Take's read-modify-write of an entry
  EntryTable table_;
};

}  // namespace hostprobe::ratelimit

// Fixed-window counting: a window opens with a client's first request and lasts kWindowSeconds of
// the seconds clock whatever happens in it.
#include "ratelimit/memory_store.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "ratelimit/seconds_clock.h"

namespace hostprobe::ratelimit {
namespace {

void SweepWhileAlive(std::weak_ptr<MemoryStore> weak) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::shared_ptr<MemoryStore> store = weak.lock();
    if (!store) return;
    store->table().Sweep();
  }
}

}  // namespace

std::optional<Entry> EntryTable::Get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  const auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  if (it->second.expires_at != 0 && it->second.expires_at <= clock_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return it->second.entry;
}

void EntryTable::Set(const std::string& key, Entry entry, std::uint32_t lifetime_seconds) {
  const std::uint32_t expires_at =
      lifetime_seconds == 0 ? 0 : clock_.load(std::memory_order_relaxed) + lifetime_seconds;
  std::unique_lock lock(mutex_);
  items_.insert_or_assign(key, Item{entry, expires_at});
}

void EntryTable::Sweep() {
  const std::uint32_t now = clock_.load(std::memory_order_relaxed);
  const auto expired = [now](const Item& item) { return item.expires_at != 0 && item.expires_at <= now; };
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [key, item] : items_) {
      if (expired(item)) keys.push_back(key);
    }
  }
  if (keys.empty()) return;
  std::unique_lock lock(mutex_);
  for (const auto& key : keys) {
    const auto it = items_.find(key);
    if (it != items_.end() && expired(it->second)) items_.erase(it);
  }
}

std::size_t EntryTable::Size() const {
  std::shared_lock lock(mutex_);
  return items_.size();
}

std::shared_ptr<MemoryStore> MemoryStore::Start() {
  auto store = std::make_shared<MemoryStore>(SecondsClock());
  std::thread(SweepWhileAlive, std::weak_ptr<MemoryStore>(store)).detach();
  return store;
}

boost::asio::awaitable<std::optional<Decision>> MemoryStore::Count(const std::string& key) { co_return Take(key); }

Decision MemoryStore::Take(const std::string& key) {
  std::lock_guard lock(mutex_);
  Entry entry = table_.Get(key).value_or(Entry{});
  const std::uint64_t now = clock_.load(std::memory_order_relaxed);
  if (entry.reset_at == 0) {
    entry.reset_at = now + kWindowSeconds;
  } else if (now >= entry.reset_at) {
    entry.hits = 0;
    entry.reset_at = now + kWindowSeconds;
  }
  // Counted before the test, so refused requests count too; they never move reset_at.
  ++entry.hits;
  Decision decision;
  decision.reset_in = entry.reset_at - now;
  decision.remaining = kMaxRequests - entry.hits;
  decision.admitted = decision.remaining >= 0;
  // Each put pushes the expiry to a full window after this request, which is never before the
  // window ends, so the table's lifetime only bounds memory and never cuts a window short.
  table_.Set(key, entry, kWindowSeconds);
  return decision;
}

}  // namespace hostprobe::ratelimit

// Open connections per client: the cap that keeps one client from holding every descriptor. A
// client is counted by ClientKey of the address the caller names (an IPv6 client by its /64).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hostprobe::server {

class ClientLimits {
 public:
  // One open connection of one client; gives its place back when destroyed. Movable.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ClientLimits;
    using Entry = std::pair<const std::string, std::size_t>;
    Slot(ClientLimits* owner, Entry* entry) : owner_(owner), entry_(entry) {}
    void Release();
    ClientLimits* owner_ = nullptr;
    Entry* entry_ = nullptr;  // stays put while its key is in the map (node-based)
  };

  // per_client: connections one client may hold at once (at least 1).
  explicit ClientLimits(std::size_t per_client);
  // Must outlive every Slot it handed out.
  ~ClientLimits() = default;
  ClientLimits(const ClientLimits&) = delete;
  ClientLimits& operator=(const ClientLimits&) = delete;

  // A place for one more connection of `client`; nullopt when it already holds per_client.
  // Thread-safe.
  std::optional<Slot> TryAcquire(std::string_view client);

  // Connections `client` holds now. Thread-safe.
  std::size_t Open(std::string_view client) const;
  // Clients holding at least one connection. Thread-safe.
  std::size_t Clients() const;

 private:
  const std::size_t per_client_;
  // Guards open_. Held only for a lookup, never across an await.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;  // only clients with a connection open
};

}  // namespace hostprobe::server

// The process's budget for request bodies held in memory at once, with a share for each client
// (keyed by ClientKey), so that many slow bodies cannot take the memory every request needs.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hostprobe::server {

class BodyBudget {
 public:
  // total: bytes of bodies held at once; per_client: bytes one client may hold of it.
  BodyBudget(std::size_t total, std::size_t per_client) : total_(total), per_client_(per_client) {}

  // Takes `bytes` more for `key`; false (and nothing taken) when the budget or the client's share
  // would be passed. Thread-safe.
  bool TryTake(const std::string& key, std::size_t bytes);
  // Gives back `bytes` that TryTake took for `key`. Thread-safe.
  void GiveBack(const std::string& key, std::size_t bytes);

  std::size_t Used() const;

 private:
  const std::size_t total_;
  const std::size_t per_client_;
  mutable std::mutex mutex_;  // guards used_ and by_client_; no other lock is taken under it
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> by_client_;  // only clients holding bytes
};

// Bytes one body holds of a BodyBudget; given back when destroyed. Movable.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { Release(); }

  // Holds at least `bytes` of `budget` for `key` (the key of the first call sticks); false when the
  // budget refuses the growth, which leaves what was held.
  bool GrowTo(BodyBudget& budget, const std::string& key, std::size_t bytes);
  // Gives everything back; returns how many bytes that was.
  std::size_t Release();
  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::string key_;
  std::size_t bytes_ = 0;
};

}  // namespace hostprobe::server

// Admission of batch requests, process-wide: the items of all batches under way, and the bodies
// being decoded for them, each have a budget; a batch that finds no room is answered 503 before any
// of its items starts. Single-target requests are never held to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "exec/budget.h"

namespace hostprobe::handler {

// Items of all batches under way at once. A 64 MiB batch alone peaks near half a gigabyte; this
// keeps the batches running together near that while smaller ones still run side by side.
inline constexpr std::size_t kDefaultBatchItemsInFlight = 200'000;
// Below this a setting would refuse ordinary batches whenever two overlap.
inline constexpr std::size_t kLeastBatchItemsInFlight = 1'000;
inline constexpr std::size_t kMostBatchItemsInFlight = 100'000'000;
// Decoded batch bodies held at once: a compressed body counts as the largest it may decode to
// (its size is known only once decoded), an identity one as its own size. Four of the largest.
inline constexpr std::size_t kBatchBodyBytesInFlight = 256u * 1024u * 1024u;
// What a refused batch is told to wait, in seconds: batches end within seconds or a minute.
inline constexpr std::string_view kBatchRetryAfter = "1";

class BatchAdmission {
 public:
  BatchAdmission(std::size_t items_in_flight, std::size_t body_bytes_in_flight)
      : items_(items_in_flight), body_bytes_(body_bytes_in_flight) {}

  // The process's one admission, kDefaultBatchItemsInFlight until set.
  static BatchAdmission& Shared();
  // Takes effect for batches admitted later. Thread-safe.
  void SetItemsInFlight(std::size_t items) { items_.SetCapacity(items); }

  // Room to decode a body of body_bytes as received under encoding (empty: identity), held until
  // the share ends; nullopt when there is none. Thread-safe.
  std::optional<exec::BudgetShare> StartDecoding(std::string_view encoding, std::size_t body_bytes);
  // Room for a batch of `items`, held until the share ends; nullopt when there is none. A batch
  // larger than the whole budget is admitted only while no other batch item is under way, so it
  // is never refused for good. Thread-safe.
  std::optional<exec::BudgetShare> AdmitItems(std::size_t items);

  std::size_t ItemsInFlight() const { return items_.Used(); }

 private:
  exec::Budget items_;
  exec::Budget body_bytes_;
};

}  // namespace hostprobe::handler

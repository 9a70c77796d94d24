// A place among things counted at once (connections served, requests being answered): taken when
// made, given back when destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace hostprobe::server {

class ActiveCount {
 public:
  // Counts one more in `n`, without a cap.
  explicit ActiveCount(std::atomic<std::size_t>& n) : n_(&n) { n.fetch_add(1, std::memory_order_relaxed); }
  // A place among at most `most`, or none when all are taken. Taking and checking are one step, so
  // that threads accepting at the same moment never pass the cap together.
  static std::optional<ActiveCount> TryTake(std::atomic<std::size_t>& n, std::size_t most) {
    if (n.fetch_add(1, std::memory_order_relaxed) >= most) {
      n.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return ActiveCount(&n);
  }
  ActiveCount(ActiveCount&& other) noexcept : n_(std::exchange(other.n_, nullptr)) {}
  ActiveCount& operator=(ActiveCount&&) = delete;
  ~ActiveCount() {
    if (n_ != nullptr) n_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  explicit ActiveCount(std::atomic<std::size_t>* taken) : n_(taken) {}
  std::atomic<std::size_t>* n_;
};

}  // namespace hostprobe::server

// A shared count of some resource (items, bytes) that concurrent users take from and give back to,
// up to a capacity, and the share one user holds. Lock-free; every member is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace hostprobe::exec {

class Budget {
 public:
  explicit Budget(std::size_t capacity) : capacity_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes n when what is taken stays within the capacity; otherwise takes nothing and returns false.
  bool TryTake(std::size_t n) { return Take(n, false); }
  // As TryTake, and also takes an n larger than the whole capacity when nothing at all is taken,
  // so that such a user is only made to wait for a quiet moment, never refused for good.
  bool TryTakeOrAlone(std::size_t n) { return Take(n, true); }
  // Gives back n of what was taken.
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }

  std::size_t Used() const { return used_.load(std::memory_order_acquire); }
  std::size_t Capacity() const { return capacity_.load(std::memory_order_acquire); }
  // Takes effect for later takes; what is taken stays taken.
  void SetCapacity(std::size_t capacity) { capacity_.store(capacity, std::memory_order_release); }

 private:
  bool Take(std::size_t n, bool alone_may_exceed) {
    std::size_t used = used_.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t capacity = Capacity();
      const bool fits = n <= capacity && used <= capacity - n;
      if (!fits && !(alone_may_exceed && used == 0)) return false;
      if (used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel)) return true;
    }
  }

  std::atomic<std::size_t> capacity_;
  std::atomic<std::size_t> used_{0};
};

// What one user took from a budget, given back when the share ends. Move-only; an empty share
// (default or moved from) gives back nothing.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(Budget& budget, std::size_t n) : budget_(&budget), n_(n) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), n_(std::exchange(other.n_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      n_ = std::exchange(other.n_, 0);
    }
    return *this;
  }
  ~BudgetShare() { Release(); }

  std::size_t size() const { return n_; }
  // Counts n more that the holder has just taken from the same budget (the share must not be empty
  // of a budget: made with one).
  void Add(std::size_t n) { n_ += n; }
  // Ends the share without giving back: what it held stays taken for good.
  void Keep() {
    budget_ = nullptr;
    n_ = 0;
  }
  // Gives the share back now.
  void Release() {
    if (budget_ != nullptr) budget_->Give(n_);
    budget_ = nullptr;
    n_ = 0;
  }

 private:
  Budget* budget_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace hostprobe::exec

// Work that is owed on every way out of a scope: returns, co_returns and faults alike.
#pragma once

#include <utility>

namespace hostprobe::base {

// Runs `f` once when it goes out of scope. `f` must not throw. Neither copied nor moved.
template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace hostprobe::base

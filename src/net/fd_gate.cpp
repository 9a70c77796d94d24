#include "net/fd_gate.h"

#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"
#include "net/parked_handler.h"

namespace hostprobe::net {

namespace {

// Descriptors kept back from outbound sockets: the listener, accepted connections, log files and
// the resolver's own sockets must still find one when every probe slot is taken.
constexpr std::size_t kReserve = 1024;
constexpr std::size_t kMinimumCapacity = 64;
// Stands in for an unlimited soft limit.
constexpr std::size_t kUnlimitedCapacity = std::size_t{1} << 20;

}  // namespace

// `mutex` guards every other member. It is never held while a coroutine resumes or awaits.
struct DescriptorGate::State {
  mutable std::mutex mutex;
  std::size_t capacity = 0;
  std::size_t in_use = 0;  // slots held by permits, or promised to waiters being resumed
  std::deque<std::unique_ptr<ParkedHandler<>>> waiters;  // suspended Acquire()s, oldest first
};

DescriptorGate::Permit::Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

DescriptorGate::Permit& DescriptorGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->Release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

DescriptorGate::Permit::~Permit() {
  if (gate_ != nullptr) gate_->Release();
}

DescriptorGate::DescriptorGate(std::size_t capacity) : state_(new State) {
  state_->capacity = std::max<std::size_t>(capacity, 1);
}

DescriptorGate::~DescriptorGate() { delete state_; }

DescriptorGate& DescriptorGate::Shared() {
  static DescriptorGate* gate = [] {
    std::size_t capacity = kUnlimitedCapacity;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const auto soft = static_cast<std::size_t>(limit.rlim_cur);
      capacity = soft > kReserve ? soft - kReserve : 0;
    }
    // Process lifetime: permits may still be released by coroutines running during exit.
    return new DescriptorGate(std::max(capacity, kMinimumCapacity));
  }();
  return *gate;
}

boost::asio::awaitable<DescriptorGate::Permit> DescriptorGate::Acquire() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty() && state_->in_use < state_->capacity) {
      ++state_->in_use;
      co_return Permit(this);
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(state_->mutex);
        // A slot may have come free between the check above and this point.
        if (state_->waiters.empty() && state_->in_use < state_->capacity) {
          ++state_->in_use;
          lock.unlock();
          std::move(*Park<>(std::move(handler))).Complete();
          return;
        }
        metrics::Global().descriptor_gate_waits.Add();
        state_->waiters.push_back(Park<>(std::move(handler)));
      },
      boost::asio::use_awaitable);
  co_return Permit(this);
}

void DescriptorGate::Release() {
  std::unique_ptr<ParkedHandler<>> next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      --state_->in_use;
      return;
    }
    // The slot passes straight to the longest waiter, so a newcomer cannot overtake it.
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
  }
  std::move(*next).Complete();  // the coroutine owns the slot from then on
}

std::size_t DescriptorGate::Capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity;
}

std::size_t DescriptorGate::InUse() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // On failure the old limit stays; the gate's capacity follows whatever limit is in force.
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace hostprobe::net

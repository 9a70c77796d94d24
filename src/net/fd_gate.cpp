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
#include "exec/lookup_threads.h"
#include "exec/parked_handler.h"

namespace hostprobe::net {

namespace {

// Descriptors kept back from both kinds of socket: the listener, log files, a resolver socket for
// each lookup thread and refusals of connections beyond a cap must still find one when every slot
// is taken.
constexpr std::size_t kReserve = 1024 + exec::kLookupThreads;
// Of the shared gate: a batch holding every outbound slot still leaves this many connections for
// other clients, and a flood of connections still leaves this many sockets for probes. Twice the
// default per-client connection cap, so one flooding address leaves as many again to the others.
constexpr std::size_t kKeptForEachKind = 2048;
constexpr std::size_t kMinimumCapacity = 64;
// Stands in for an unlimited soft limit.
constexpr std::size_t kUnlimitedCapacity = std::size_t{1} << 20;

}  // namespace

// `mutex` guards every other member. It is never held while a coroutine resumes or awaits.
struct DescriptorGate::State {
  mutable std::mutex mutex;
  std::size_t capacity = 0;
  std::size_t most_per_kind = 0;  // capacity less what the other kind is always left
  std::size_t outbound = 0;  // slots held by outbound permits, or promised to waiters being resumed
  std::size_t accepted = 0;  // slots held by accepted connections
  std::deque<std::unique_ptr<exec::ParkedHandler<>>> waiters;  // suspended Acquire()s, oldest first

  bool OutboundFree() const { return outbound < most_per_kind && outbound + accepted < capacity; }
};

DescriptorGate::Permit::Permit(Permit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), accepted_(other.accepted_) {}

DescriptorGate::Permit& DescriptorGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->Release(accepted_);
    gate_ = std::exchange(other.gate_, nullptr);
    accepted_ = other.accepted_;
  }
  return *this;
}

DescriptorGate::Permit::~Permit() {
  if (gate_ != nullptr) gate_->Release(accepted_);
}

DescriptorGate::DescriptorGate(std::size_t capacity, std::size_t kept_for_each) : state_(new State) {
  state_->capacity = std::max<std::size_t>(capacity, 1);
  state_->most_per_kind = std::max<std::size_t>(state_->capacity - std::min(kept_for_each, state_->capacity), 1);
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
    capacity = std::max(capacity, kMinimumCapacity);
    return new DescriptorGate(capacity, std::min(kKeptForEachKind, capacity / 4));
  }();
  return *gate;
}

boost::asio::awaitable<DescriptorGate::Permit> DescriptorGate::Acquire() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty() && state_->OutboundFree()) {
      ++state_->outbound;
      co_return Permit(this, false);
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(state_->mutex);
        // A slot may have come free between the check above and this point.
        if (state_->waiters.empty() && state_->OutboundFree()) {
          ++state_->outbound;
          lock.unlock();
          std::move(*exec::Park<>(std::move(handler))).Complete();
          return;
        }
        metrics::Global().descriptor_gate_waits.Add();
        state_->waiters.push_back(exec::Park<>(std::move(handler)));
      },
      boost::asio::use_awaitable);
  co_return Permit(this, false);
}

std::optional<DescriptorGate::Permit> DescriptorGate::TryAcquireAccepted() {
  std::lock_guard lock(state_->mutex);
  if (state_->accepted >= state_->most_per_kind || state_->outbound + state_->accepted >= state_->capacity) {
    return std::nullopt;
  }
  ++state_->accepted;
  return Permit(this, true);
}

void DescriptorGate::Release(bool accepted) {
  std::unique_ptr<exec::ParkedHandler<>> next;
  {
    std::lock_guard lock(state_->mutex);
    --(accepted ? state_->accepted : state_->outbound);
    if (state_->waiters.empty() || !state_->OutboundFree()) return;
    // The slot passes straight to the longest waiter, so a newcomer cannot overtake it. One
    // release frees one slot, so at most one waiter can go on.
    ++state_->outbound;
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
  }
  std::move(*next).Complete();  // the coroutine owns the slot from then on
}

std::size_t DescriptorGate::Capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity;
}

std::size_t DescriptorGate::MostPerKind() const {
  std::lock_guard lock(state_->mutex);
  return state_->most_per_kind;
}

std::size_t DescriptorGate::InUse() const {
  std::lock_guard lock(state_->mutex);
  return state_->outbound + state_->accepted;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // On failure the old limit stays; the gate's capacity follows whatever limit is in force.
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace hostprobe::net

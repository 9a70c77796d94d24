#include "base/fd_gate.h"

#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::base {

namespace {

// Descriptors kept back from outbound sockets: the listener, accepted connections, log files and
// the resolver's own sockets must still find one when every probe slot is taken.
constexpr std::size_t kReserve = 1024;
constexpr std::size_t kMinimumCapacity = 64;
// Stands in for an unlimited soft limit.
constexpr std::size_t kUnlimitedCapacity = std::size_t{1} << 20;

// A suspended Acquire(), its completion handler erased to one type.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the coroutine on its own executor; it owns a slot from then on.
  virtual void Resume() && = 0;
};

template <typename Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void Resume() && override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, std::move(handler_));
    work_.reset();
  }

 private:
  // A waiting coroutine is pending work of its io_context, as if it waited on a timer.
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace

// `mutex` guards every other member. It is never held while a coroutine resumes or awaits.
struct DescriptorGate::State {
  mutable std::mutex mutex;
  std::size_t capacity = 0;
  std::size_t in_use = 0;  // slots held by permits, or promised to waiters being resumed
  std::deque<std::unique_ptr<Waiter>> waiters;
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
          std::move(WaiterFor<decltype(handler)>(std::move(handler))).Resume();
          return;
        }
        state_->waiters.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      boost::asio::use_awaitable);
  co_return Permit(this);
}

void DescriptorGate::Release() {
  std::unique_ptr<Waiter> next;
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
  std::move(*next).Resume();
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

}  // namespace hostprobe::base

#include "net/connect_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "exec/batch_threads.h"
#include "exec/sole_runner.h"

namespace hostprobe::net {
namespace {

namespace asio = boost::asio;

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

ConnectWatch* ConnectWatch::Make(const asio::any_io_executor& executor) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  return new ConnectWatch(fd, executor);
}

ConnectWatch& ConnectWatch::For(const asio::any_io_executor& executor) {
  // Never destroyed: waits may still complete while the process exits, and batch threads never end.
  if (exec::IsBatchExecutor(executor) && exec::RunsAlone(executor)) {
    thread_local ConnectWatch* mine = Make(executor);
    return *mine;
  }
  static ConnectWatch* shared = Make(exec::NextBatchExecutor());
  return *shared;
}

ConnectWatch::ConnectWatch(int epoll_fd, const asio::any_io_executor& executor)
    : epoll_fd_(epoll_fd), strand_(asio::make_strand(executor)), set_(executor, epoll_fd), timer_(strand_) {
  asio::post(strand_, [this] { WaitForEvents(); });
}

void ConnectWatch::Add(std::unique_ptr<Waiter> waiter) {
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.ptr = waiter.get();
  bool rearm = false;
  {
    // Joined to the set under the lock: a sweep that finds the deadline passed must find the
    // descriptor in the set, to take it out before anyone completes the waiter.
    std::lock_guard lock(mutex_);
    int rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, waiter->fd, &event);
    // Already in the set from an earlier wait of the same attempt (a wake before the handshake
    // ended): the one-shot watch is armed again.
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, waiter->fd, &event);
    if (rc != 0) {
      const boost::system::error_code ec = LastError();
      Finish(std::move(waiter), ec);
      return;
    }
    rearm = waiter->deadline < armed_;
    if (rearm) armed_ = waiter->deadline;
    deadlines_.insert(*waiter.release());
  }
  if (rearm) asio::post(strand_, [this] { ArmTimer(); });
}

void ConnectWatch::WaitForEvents() {
  // Armed before the set is drained: readiness that arrives during the drain wakes the next wait,
  // so none is missed between a drain and the wait after it.
  set_.async_wait(asio::posix::descriptor_base::wait_read,
                  asio::bind_executor(strand_, [this](const boost::system::error_code& ec) {
                    if (ec) return;  // the batch threads are stopping
                    WaitForEvents();
                    Drain();
                  }));
}

void ConnectWatch::Drain() {
  std::array<epoll_event, 256> events;
  std::vector<Waiter*> ready;
  for (;;) {
    const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ready.clear();
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        auto* waiter = static_cast<Waiter*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (!waiter->is_linked()) continue;
        deadlines_.erase(deadlines_.iterator_to(*waiter));
        ready.push_back(waiter);
      }
    }
    for (Waiter* waiter : ready) Finish(std::unique_ptr<Waiter>(waiter), {});
    if (static_cast<std::size_t>(n) < events.size()) return;
  }
}

void ConnectWatch::ArmTimer() {
  Clock::time_point at;
  {
    std::lock_guard lock(mutex_);
    at = armed_;
  }
  if (at == Clock::time_point::max()) return;
  timer_.expires_at(at);
  timer_.async_wait(asio::bind_executor(strand_, [this](const boost::system::error_code& ec) { Sweep(ec); }));
}

void ConnectWatch::Sweep(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // set for another deadline meanwhile
  std::vector<Waiter*> expired;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->deadline <= now) {
      Waiter& waiter = *deadlines_.begin();
      deadlines_.erase(deadlines_.begin());
      // Out of the set before it is completed: its caller closes the descriptor and forgets the
      // waiter, and no readiness may name it afterwards.
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, waiter.fd, nullptr);
      expired.push_back(&waiter);
    }
    armed_ = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->deadline;
  }
  ArmTimer();
  for (Waiter* waiter : expired) Finish(std::unique_ptr<Waiter>(waiter), asio::error::timed_out);
}

void ConnectWatch::Finish(std::unique_ptr<Waiter> waiter, boost::system::error_code ec) {
  std::move(*waiter).Complete(ec);
}

}  // namespace hostprobe::net

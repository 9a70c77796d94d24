#include "exec/task_group.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "exec/batch_threads.h"
#include "exec/parked_handler.h"
#include "exec/texts.h"

namespace hostprobe::exec {

// `mutex` guards the counts and both waiters. It is never held while a coroutine resumes or awaits,
// nor while the fault handler runs.
struct TaskGroup::State {
  State(boost::asio::any_io_executor ex, FaultHandler handler)
      : executor(std::move(ex)), on_fault(std::move(handler)) {}

  void Finished() {
    std::unique_ptr<ParkedHandler<>> resume_wait;
    std::unique_ptr<ParkedHandler<>> resume_room;
    {
      std::lock_guard lock(mutex);
      --running;
      if (room_waiter && running + held <= room_at) {
        held += room_wanted;
        resume_room = std::move(room_waiter);
      }
      if (running == 0 && waiter) resume_wait = std::move(waiter);
    }
    if (resume_room) std::move(*resume_room).Complete();
    if (resume_wait) std::move(*resume_wait).Complete();
  }

  const boost::asio::any_io_executor executor;
  const FaultHandler on_fault;
  mutable std::mutex mutex;
  std::size_t running = 0;
  std::size_t held = 0;  // places that Room() has promised to tasks not spawned yet
  std::unique_ptr<ParkedHandler<>> waiter;       // the suspended Wait(), once it is called
  std::unique_ptr<ParkedHandler<>> room_waiter;  // the suspended Room(), while the group is full
  std::size_t room_at = 0;      // room_waiter resumes once running + held is down to this
  std::size_t room_wanted = 0;  // the places room_waiter holds once it resumes
};

TaskGroup::TaskGroup(boost::asio::any_io_executor executor, FaultHandler on_fault)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_fault))) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(boost::asio::awaitable<void> task) { Start(HereOr(state_->executor), std::move(task)); }

void TaskGroup::Deal(boost::asio::awaitable<void> task) { Start(SpreadFrom(state_->executor), std::move(task)); }

void TaskGroup::Start(const boost::asio::any_io_executor& where, boost::asio::awaitable<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
    if (state_->held != 0) --state_->held;
  }
  // The completion handler runs on every way out of the task, so the count always reaches zero and
  // the caller is never left waiting; a fault is reported before the task counts as finished.
  boost::asio::co_spawn(where, std::move(task), [state = state_](std::exception_ptr fault) {
    if (fault) state->on_fault(fault);
    state->Finished();
  });
}

boost::asio::awaitable<void> TaskGroup::Wait() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto parked = Park<>(std::move(handler));
        {
          std::lock_guard lock(state_->mutex);
          if (state_->running != 0) {
            state_->waiter = std::move(parked);
            return;
          }
        }
        std::move(*parked).Complete();
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<void> TaskGroup::Room(std::size_t most, std::size_t n) {
  most = std::max<std::size_t>(most, 1);
  n = std::min(std::max<std::size_t>(n, 1), most);
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, most, n](auto handler) {
        auto parked = Park<>(std::move(handler));
        {
          std::lock_guard lock(state_->mutex);
          if (state_->running + state_->held + n > most) {
            const std::size_t room = std::max(n, most / 8);
            state_->room_at = most - room;
            state_->room_waiter = std::move(parked);
            state_->room_wanted = n;
            return;
          }
          state_->held += n;
        }
        std::move(*parked).Complete();
      },
      boost::asio::use_awaitable);
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::string TaskGroup::FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Text();
  } catch (...) {
    return std::string(texts::kUnknownFault);
  }
}

}  // namespace hostprobe::exec

#include "net/task_group.h"

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "net/parked_handler.h"

namespace hostprobe::net {

// `mutex` guards running and waiter. It is never held while a coroutine resumes or awaits, nor
// while the fault handler runs.
struct TaskGroup::State {
  State(boost::asio::any_io_executor ex, FaultHandler handler)
      : executor(std::move(ex)), on_fault(std::move(handler)) {}

  void Finished() {
    std::unique_ptr<ParkedHandler<>> resume;
    {
      std::lock_guard lock(mutex);
      if (--running != 0 || !waiter) return;
      resume = std::move(waiter);
    }
    std::move(*resume).Complete();
  }

  const boost::asio::any_io_executor executor;
  const FaultHandler on_fault;
  std::mutex mutex;
  std::size_t running = 0;
  std::unique_ptr<ParkedHandler<>> waiter;  // the suspended Wait(), once it is called
};

TaskGroup::TaskGroup(boost::asio::any_io_executor executor, FaultHandler on_fault)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_fault))) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(boost::asio::awaitable<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  // The completion handler runs on every way out of the task, so the count always reaches zero and
  // the caller is never left waiting; a fault is reported before the task counts as finished.
  boost::asio::co_spawn(state_->executor, std::move(task), [state = state_](std::exception_ptr fault) {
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

std::string TaskGroup::FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Text();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace hostprobe::net

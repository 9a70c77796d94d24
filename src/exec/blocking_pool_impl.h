// Implementation of RunBlocking (included by blocking_pool.h only).
//
// The pool thread never resumes the caller's coroutine itself: it posts the completion to the
// caller's executor, so the coroutine always continues where it was suspended.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::exec {

namespace detail {

// The process's pool: created on first use, never destroyed (a thread may still sit in a blocking
// call when the process ends, and nobody should wait for it).
boost::asio::thread_pool& BlockingPool();

// fn's result, or what it threw.
template <typename R>
using Outcome = std::pair<std::exception_ptr, std::optional<R>>;

// Runs the task, catching what it throws so that a fault reaches the awaiting coroutine instead of
// ending a pool thread.
template <typename R, typename Task>
Outcome<R> Invoke(Task& task) {
  try {
    return {nullptr, std::optional<R>(task.Run())};
  } catch (...) {
    return {std::current_exception(), std::nullopt};
  }
}

// What the abandoning form shares between the waiting coroutine and the pool thread. `mutex`
// guards `waiting` and `outcome`, and the timer is cancelled only under it while the coroutine
// still waits, so the coroutine never touches the timer while another thread does.
template <typename R>
struct AbandonableCall {
  explicit AbandonableCall(const boost::asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mutex;
  bool waiting = true;
  std::optional<Outcome<R>> outcome;
  boost::asio::steady_timer timer;
};

// The blocking function, erased to its result type, so that one coroutine per result type does the
// waiting and the public entry points stay plain functions.
template <typename R>
class BlockingTask {
 public:
  virtual ~BlockingTask() = default;
  virtual R Run() = 0;
};

template <typename R, typename F>
class BlockingTaskFor final : public BlockingTask<R> {
 public:
  explicit BlockingTaskFor(F fn) : fn_(std::move(fn)) {}
  R Run() override { return fn_(); }

 private:
  F fn_;
};

template <typename R>
using TaskPtr = std::unique_ptr<BlockingTask<R>>;

template <typename R>
boost::asio::awaitable<R> RunBlockingTask(TaskPtr<R> task) {
  auto initiate = [](auto handler, TaskPtr<R> t) {
    // Keeps the caller's io_context running while only the pool works for it.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(BlockingPool(), [handler = std::move(handler), t = std::move(t),
                                       work = std::move(work)]() mutable {
      Outcome<R> outcome = Invoke<R>(*t);
      t.reset();
      auto target = work.get_executor();
      boost::asio::post(target, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
      work.reset();
    });
  };
  Outcome<R> outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome<R>)>(
      initiate, boost::asio::use_awaitable, std::move(task));
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(*outcome.second);
}

template <typename R>
boost::asio::awaitable<std::optional<R>> RunBlockingTask(TaskPtr<R> task,
                                                         std::chrono::steady_clock::duration deadline) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<AbandonableCall<R>>(ex);
  call->timer.expires_after(deadline);

  // The wait is started before the work is handed to the pool, so the completion below never
  // cancels a wait that has not begun. The work guard keeps the io_context (and so `ex`) alive
  // until even an abandoned call has posted its dropped answer.
  // Once the wait has started, another thread may end it (a short deadline) and finish this
  // coroutine, this lambda with it: what the post below needs is moved out of it first.
  auto initiate = [call, ex](auto handler, TaskPtr<R> t) {
    auto job = [call, work = boost::asio::make_work_guard(ex), t = std::move(t)]() mutable {
      Outcome<R> outcome = Invoke<R>(*t);
      t.reset();
      auto target = work.get_executor();
      // The shared state goes with the completion: the timer in it must be destroyed on the
      // io_context's side, never on this thread after the io_context may have gone.
      boost::asio::post(target, [call = std::move(call), outcome = std::move(outcome)]() mutable {
        std::lock_guard lock(call->mutex);
        if (!call->waiting) return;  // abandoned: the caller has moved on, the answer is dropped
        call->outcome = std::move(outcome);
        call->timer.cancel();
      });
      work.reset();
    };
    call->timer.async_wait(std::move(handler));
    boost::asio::post(BlockingPool(), std::move(job));
  };
  // Ends at the deadline, or earlier when the completion above cancels the wait.
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token,
                                                                                         std::move(task));

  std::optional<Outcome<R>> outcome;
  {
    std::lock_guard lock(call->mutex);
    call->waiting = false;
    outcome = std::move(call->outcome);
  }
  if (!outcome) co_return std::nullopt;
  if (outcome->first) std::rethrow_exception(outcome->first);
  co_return std::move(outcome->second);
}

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "RunBlocking needs a function that returns a value");
  detail::TaskPtr<R> task = std::make_unique<detail::BlockingTaskFor<R, F>>(std::move(fn));
  return detail::RunBlockingTask<R>(std::move(task));
}

template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> RunBlocking(
    F fn, std::chrono::steady_clock::duration deadline) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "RunBlocking needs a function that returns a value");
  detail::TaskPtr<R> task = std::make_unique<detail::BlockingTaskFor<R, F>>(std::move(fn));
  return detail::RunBlockingTask<R>(std::move(task), deadline);
}

}  // namespace hostprobe::exec

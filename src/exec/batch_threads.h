// The threads batches run on, apart from the service's I/O threads. A batch of thousands of probes
// keeps its threads' work queue thousands of handlers long, and another client's request queued
// behind them would wait for whole seconds. On threads of their own, the system's scheduler shares
// the cores between the two, and an I/O thread woken by a request runs at once.
//
// Each batch thread runs an io_context of its own, and a batch deals its work out over them in
// slices, each of which starts its items on its own thread: an item's handlers then all run on that
// one thread, with no lock taken and no other thread woken on the way, where one context shared by
// every thread paid both for each handler.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::exec {

// The executor of the next batch thread in turn. The threads (as many as cores, at least two) start
// on first use and never stop: the process ends without unwinding while batches may still run.
boost::asio::any_io_executor NextBatchExecutor();

// True when `executor` is a batch thread's.
bool IsBatchExecutor(const boost::asio::any_io_executor& executor);

// Where a batch running on `executor` deals its next share of work: the next batch thread in turn
// when the batch runs on one, otherwise `executor` itself.
boost::asio::any_io_executor SpreadFrom(const boost::asio::any_io_executor& executor);

// The calling thread's own executor when it is a batch thread and `executor` a batch thread's too,
// otherwise `executor`: work started there never leaves the thread, and costs no other thread a
// lock or a wake-up.
boost::asio::any_io_executor HereOr(const boost::asio::any_io_executor& executor);

// Runs job on a batch thread and resumes the awaiting coroutine on its own executor with job's
// result (or its exception). job must own what it uses.
template <typename T>
boost::asio::awaitable<T> OnBatchThreads(boost::asio::awaitable<T> job) {
  // co_spawn hands a result over through a default-constructed value, which T need not have.
  auto wrapped = [](boost::asio::awaitable<T> j) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(j);
  };
  std::optional<T> result =
      co_await boost::asio::co_spawn(NextBatchExecutor(), wrapped(std::move(job)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace hostprobe::exec

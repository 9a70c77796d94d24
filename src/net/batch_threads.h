// The threads batches run on, apart from the service's I/O threads. A batch of thousands of probes
// keeps its threads' work queue thousands of handlers long, and another client's request queued
// behind them would wait for whole seconds. On threads of their own, the system's scheduler shares
// the cores between the two, and an I/O thread woken by a request runs at once.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::net {

// As many threads as cores (at least two), started on first use and never stopped: the process
// ends without unwinding while batches may still run.
boost::asio::thread_pool& BatchThreads();

// Runs job on the batch threads and resumes the awaiting coroutine on its own executor with job's
// result (or its exception). job must own what it uses.
template <typename T>
boost::asio::awaitable<T> OnBatchThreads(boost::asio::awaitable<T> job) {
  // co_spawn hands a result over through a default-constructed value, which T need not have.
  auto wrapped = [](boost::asio::awaitable<T> j) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(j);
  };
  std::optional<T> result =
      co_await boost::asio::co_spawn(BatchThreads().get_executor(), wrapped(std::move(job)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace hostprobe::net

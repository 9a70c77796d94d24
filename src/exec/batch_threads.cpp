#include "exec/batch_threads.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "exec/sole_runner.h"

namespace hostprobe::exec {
namespace {

namespace asio = boost::asio;

// The batch thread's own context, on a batch thread.
thread_local asio::io_context* here = nullptr;

struct Threads {
  struct One {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  };

  Threads() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) ones.push_back(std::make_unique<One>());
    for (auto& one : ones) {
      std::thread([io = &one->io] {
        SoleRunner alone(*io);
        here = io;
        io->run();
      }).detach();
    }
  }

  bool Owns(const asio::execution_context& context) const {
    return std::any_of(ones.begin(), ones.end(), [&](const auto& one) { return &one->io == &context; });
  }

  std::vector<std::unique_ptr<One>> ones;
  std::atomic<std::size_t> turn{0};
};

Threads& Shared() {
  static auto* threads = new Threads();
  return *threads;
}

}  // namespace

asio::any_io_executor NextBatchExecutor() {
  Threads& threads = Shared();
  const std::size_t i = threads.turn.fetch_add(1, std::memory_order_relaxed) % threads.ones.size();
  return threads.ones[i]->io.get_executor();
}

bool IsBatchExecutor(const asio::any_io_executor& executor) {
  return Shared().Owns(asio::query(executor, asio::execution::context));
}

asio::any_io_executor HereOr(const asio::any_io_executor& executor) {
  return here != nullptr && IsBatchExecutor(executor) ? asio::any_io_executor(here->get_executor()) : executor;
}

asio::any_io_executor SpreadFrom(const asio::any_io_executor& executor) {
  return IsBatchExecutor(executor) ? NextBatchExecutor() : executor;
}

}  // namespace hostprobe::exec

#include "support/run_to_end.h"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace hostprobe::support {

namespace asio = boost::asio;

void RunOn(asio::io_context& io, int threads) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : helpers) t.join();
}

void RunToEnd(asio::awaitable<void> op, int threads) {
  asio::io_context io;
  // Keeps every thread in run() until op is done, even while op waits on something outside the
  // context (a pool thread, the kernel) and the context briefly has nothing queued.
  auto work = asio::make_work_guard(io);
  std::exception_ptr fault;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    fault = e;
    work.reset();
  });
  RunOn(io, threads);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace hostprobe::support

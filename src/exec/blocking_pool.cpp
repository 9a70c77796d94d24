#include "exec/blocking_pool.h"

namespace hostprobe::exec::detail {

namespace {
// Enough for many requests' blocking work to run side by side, and for lookup jobs when no lookup
// thread can be started.
constexpr std::size_t kPoolThreads = 64;
}  // namespace

boost::asio::thread_pool& BlockingPool() {
  static auto* pool = new boost::asio::thread_pool(kPoolThreads);
  return *pool;
}

}  // namespace hostprobe::exec::detail

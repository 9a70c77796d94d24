#include "net/blocking_pool.h"

namespace hostprobe::net::detail {

namespace {
// Enough for a batch of lookups to run side by side: getaddrinfo spends its time waiting, not
// computing, so the thread count is not tied to the number of cores.
constexpr std::size_t kPoolThreads = 64;
}  // namespace

boost::asio::thread_pool& BlockingPool() {
  static auto* pool = new boost::asio::thread_pool(kPoolThreads);
  return *pool;
}

}  // namespace hostprobe::net::detail

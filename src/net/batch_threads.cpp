#include "net/batch_threads.h"

#include <algorithm>
#include <thread>

namespace hostprobe::net {

boost::asio::thread_pool& BatchThreads() {
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace hostprobe::net

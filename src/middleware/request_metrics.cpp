#include "middleware/request_metrics.h"

#include <chrono>

#include "metrics/metrics.h"

namespace hostprobe::middleware {
namespace {

void Record(const server::Context& c, int status, std::chrono::steady_clock::time_point start) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  auto& requests = metrics::Global().requests;
  requests.Record(requests.Slot(c.Path()), status, static_cast<std::uint64_t>(micros));
}

}  // namespace

server::Handler RequestMetricsMiddleware() {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> {
    const auto start = std::chrono::steady_clock::now();
    base::Status result;
    try {
      result = co_await c.Next();
    } catch (...) {
      Record(c, 500, start);
      throw;
    }
    // An error result is answered with its own status (500 when it has none).
    const int status = result.ok() ? c.Status() : (result.error().HttpStatus() != 0 ? result.error().HttpStatus() : 500);
    Record(c, status, start);
    co_return result;
  };
}

}  // namespace hostprobe::middleware

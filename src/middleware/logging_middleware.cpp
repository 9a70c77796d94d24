// Request logging: two INFO entries per request that got past authentication, tied together by an
// identifier made from the wall clock.
#include "middleware/logging_middleware.h"

#include <chrono>
#include <string>

#include "base/duration.h"
#include "logging/logging.h"
#include "middleware/texts.h"

namespace hostprobe::middleware {

std::string NewRequestId() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

namespace {

void LogClosing(const server::Context& c, const std::string& id, std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::string message(texts::kClosing);
  message += id;
  message += texts::kMethodOpen;
  message += c.Method();
  message += texts::kMethodClose;
  message += c.Path();
  message += texts::kStatusSep;
  message += std::to_string(c.Status());
  message += texts::kDurationSep;
  message += base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  logging::Info(message);
}

}  // namespace

server::Handler LoggingMiddleware() {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> {
    const std::string id = NewRequestId();
    std::string opening(texts::kOpening);
    opening += id;
    opening += texts::kMethodOpen;
    opening += c.Method();
    opening += texts::kMethodClose;
    opening += c.Path();
    logging::Info(opening);
    // The clock starts after the opening entry, so the duration excludes that entry's own write.
    const auto start = std::chrono::steady_clock::now();
    base::Status result;
    try {
      result = co_await c.Next();
    } catch (...) {
      // A fault on its way to the fault guard still closes the request in the log.
      LogClosing(c, id, start);
      throw;
    }
    LogClosing(c, id, start);
    co_return result;
  };
}

}  // namespace hostprobe::middleware

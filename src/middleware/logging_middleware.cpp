// PLACEHOLDER until the pipeline stages land: passes straight on.
#include "middleware/logging_middleware.h"

namespace hostprobe::middleware {

server::Handler LoggingMiddleware() {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> { co_return co_await c.Next(); };
}

}  // namespace hostprobe::middleware

namespace hostprobe::middleware {
std::string generateRandomID() { return "0"; }
}  // namespace hostprobe::middleware

// PLACEHOLDER until the pipeline stages land: passes straight on.
#include "middleware/rate_limit.h"

namespace hostprobe::middleware {

server::Handler RateLimitMiddleware() {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> { co_return co_await c.Next(); };
}

}  // namespace hostprobe::middleware

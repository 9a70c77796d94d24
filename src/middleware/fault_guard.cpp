// PLACEHOLDER until the pipeline stages land: passes straight on.
#include "middleware/fault_guard.h"

namespace hostprobe::middleware {

server::Handler FaultGuardMiddleware() {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> { co_return co_await c.Next(); };
}

}  // namespace hostprobe::middleware

// PLACEHOLDER until the pipeline stages land: passes straight on.
#include "middleware/basic_auth.h"

namespace hostprobe::middleware {

server::Handler BasicAuthMiddleware(std::string, std::string) {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> { co_return co_await c.Next(); };
}

}  // namespace hostprobe::middleware

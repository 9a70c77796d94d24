// PLACEHOLDER until the probe endpoints land: 501.
#include "handler/ping.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> pingSingle(server::Context& c) {
  c.SetStatus(501);
  c.SetBody("Not Implemented");
  co_return base::Status::Ok();
}

boost::asio::awaitable<base::Status> pingMany(server::Context& c) {
  c.SetStatus(501);
  c.SetBody("Not Implemented");
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler

#include "handler/static_files.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> RobotsTxt(server::Context& c) {
  c.SetStatus(200);
  c.SetBody("User-Agent: *\nDisallow: /");
  co_return base::Status::Ok();
}

boost::asio::awaitable<base::Status> LlmsTxt(server::Context& c) {
  c.SetStatus(200);
  c.SetBody("Fuck AI.");
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler

#include "handler/static_files.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> robotsTxt(server::Context& c) {
  c.SetStatus(200);
  c.SetBody("User-Agent: *\nDisallow: /");
  co_return base::Status::Ok();
}

boost::asio::awaitable<base::Status> llmsTxt(server::Context& c) {
  c.SetStatus(200);
  c.SetBody("Fuck AI.");
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler

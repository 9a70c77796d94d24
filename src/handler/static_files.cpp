#include "handler/static_files.h"

#include <string>

#include "handler/texts.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> RobotsTxt(server::Context& c) {
  c.SetStatus(200);
  c.SetBody(std::string(texts::kRobotsTxt));
  co_return base::Status::Ok();
}

boost::asio::awaitable<base::Status> LlmsTxt(server::Context& c) {
  c.SetStatus(200);
  c.SetBody(std::string(texts::kLlmsTxt));
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler

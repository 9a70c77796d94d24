// The two fixed plain-text files for crawlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/context.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> RobotsTxt(server::Context& c);
boost::asio::awaitable<base::Status> LlmsTxt(server::Context& c);

}  // namespace hostprobe::handler

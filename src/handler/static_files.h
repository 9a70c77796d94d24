// The two fixed plain-text files for crawlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/context.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> robotsTxt(server::Context& c);
boost::asio::awaitable<base::Status> llmsTxt(server::Context& c);

}  // namespace hostprobe::handler

// POST /ping/single and /ping/multi: parse each target, probe it by TCP, answer JSON.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/context.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> PingSingle(server::Context& c);
boost::asio::awaitable<base::Status> PingMulti(server::Context& c);

}  // namespace hostprobe::handler

// POST /http/response-time/single and /http/response-time/multi: probe each target by HTTP GET,
// following redirects as asked, answer JSON.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/context.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> ResponseTimeSingle(server::Context& c);
boost::asio::awaitable<base::Status> ResponseTimeMulti(server::Context& c);

}  // namespace hostprobe::handler

// Second stage: HTTP Basic authentication against the one configured user.
#pragma once

#include <string>

#include "server/context.h"

namespace hostprobe::middleware {

server::Handler BasicAuthMiddleware(std::string user, std::string password);

}  // namespace hostprobe::middleware

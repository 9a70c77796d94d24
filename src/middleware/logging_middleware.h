// Third stage: an opening and a closing severity-log entry per request, sharing one identifier.
#pragma once

#include <string>

#include "server/context.h"

namespace hostprobe::middleware {

server::Handler LoggingMiddleware();

// Wall-clock nanoseconds since the Unix epoch, in decimal.
std::string generateRandomID();

}  // namespace hostprobe::middleware

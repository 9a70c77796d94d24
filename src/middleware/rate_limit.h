// Fourth stage: at most 10 requests per client address in fixed 10-second windows.
#pragma once

#include "server/context.h"

namespace hostprobe::middleware {

// Builds the stage with its store, its seconds clock and their two background tasks (which run for
// the life of the process).
server::Handler RateLimitMiddleware();

}  // namespace hostprobe::middleware

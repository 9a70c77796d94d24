// First stage: turns any exception escaping the later stages or the handler into an error value.
#pragma once

#include "server/context.h"

namespace hostprobe::middleware {

server::Handler FaultGuardMiddleware();

}  // namespace hostprobe::middleware

// The stage before all others when metrics are kept: counts every request the pipeline answers by
// route and status, and times it, into metrics::Global().requests.
#pragma once

#include "server/context.h"

namespace hostprobe::middleware {

// Routes must already be registered with metrics::Global().requests. A fault passing through is
// counted as the 500 the server answers for it, then passed on.
server::Handler RequestMetricsMiddleware();

}  // namespace hostprobe::middleware

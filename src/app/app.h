// What the service is: the server with its four stages and its six routes, in their order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "server/context.h"
#include "server/server.h"

namespace hostprobe::app {

struct Route {
  std::string method;
  std::string path;
  server::Handler handler;
};

// The server with the stages FaultGuardMiddleware, BasicAuthMiddleware(user, password),
// LoggingMiddleware, RateLimitMiddleware, then the service's routes, then `extra_routes` (empty in
// the binary; in-process tests add their own, behind the same stages). Building the rate-limit
// stage starts its background tasks. Not listening yet.
std::unique_ptr<server::Server> BuildApp(const Settings& settings, std::vector<Route> extra_routes = {});

}  // namespace hostprobe::app

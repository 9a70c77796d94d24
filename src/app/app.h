// What the service is: the server with its four stages and its six routes, in their order, and the
// optional metrics listener beside it.
#pragma once

#include <atomic>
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
// stage starts its background tasks, and with settings.RateLimitRedis the connection to Redis on
// the server's io_context. With settings.MetricsListen, RequestMetricsMiddleware runs before all
// other stages. Takes the client-address policy from the settings. Not listening yet.
std::unique_ptr<server::Server> BuildApp(const Settings& settings, std::vector<Route> extra_routes = {});

// The metrics listener's server, for a private network (no authentication, no rate limit):
// GET/HEAD /metrics (Prometheus text format 0.0.4, with the open connections and requests in
// flight of `api`), /healthz (200 "ok" while the process serves) and /readyz (200 "ready" while
// `ready` is true, else 503 "draining"). `api` and `ready` must outlive it.
std::unique_ptr<server::Server> BuildMetricsApp(const server::Server& api, const std::atomic<bool>& ready);

}  // namespace hostprobe::app

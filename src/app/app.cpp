#include "app/app.h"

#include <utility>

#include "handler/ping.h"
#include "handler/response_time.h"
#include "handler/static_files.h"
#include "middleware/basic_auth.h"
#include "middleware/fault_guard.h"
#include "middleware/logging_middleware.h"
#include "middleware/rate_limit.h"
#include "net/fd_gate.h"

namespace hostprobe::app {

std::unique_ptr<server::Server> BuildApp(const Settings& settings, std::vector<Route> extra_routes) {
  server::ServerLimits limits;
  limits.max_conns_per_client = settings.MaxConnsPerClient;
  limits.descriptors = &net::DescriptorGate::Shared();
  auto server = std::make_unique<server::Server>(limits);
  server->Use(middleware::FaultGuardMiddleware());
  server->Use(middleware::BasicAuthMiddleware(settings.BasicAuthUser, settings.BasicAuthPassword));
  server->Use(middleware::LoggingMiddleware());
  server->Use(middleware::RateLimitMiddleware());

  server->Add("POST", "/http/response-time/single", handler::fetchHTTPHostResponseTime);
  server->Add("POST", "/http/response-time/multi", handler::fetchManyHTTPHostResponseTime);
  server->Add("POST", "/ping/single", handler::pingSingle);
  server->Add("POST", "/ping/multi", handler::pingMany);
  server->Add("GET", "/llms.txt", handler::llmsTxt);
  server->Add("GET", "/robots.txt", handler::robotsTxt);
  for (Route& r : extra_routes) server->Add(r.method, std::move(r.path), std::move(r.handler));
  return server;
}

}  // namespace hostprobe::app

#include "app/app.h"

#include <utility>

#include "handler/batch_admission.h"
#include "handler/ping.h"
#include "handler/response_time.h"
#include "handler/static_files.h"
#include "metrics/metrics.h"
#include "middleware/basic_auth.h"
#include "middleware/fault_guard.h"
#include "middleware/head_verdict.h"
#include "middleware/logging_middleware.h"
#include "middleware/rate_limit.h"
#include "middleware/request_metrics.h"
#include "net/fd_gate.h"
#include "ratelimit/fallback_store.h"
#include "ratelimit/memory_store.h"
#include "ratelimit/redis_store.h"

namespace hostprobe::app {

namespace {

// Fixed texts of the metrics listener.
server::Handler Text(int status, std::string body) {
  return [status, body = std::move(body)](server::Context& c) -> boost::asio::awaitable<base::Status> {
    c.SetStatus(status);
    c.SetBody(body);
    co_return base::Status::Ok();
  };
}

}  // namespace

std::unique_ptr<server::Server> BuildApp(const Settings& settings, std::vector<Route> extra_routes) {
  server::ServerLimits limits;
  limits.max_conns_per_client = settings.MaxConnsPerClient;
  limits.descriptors = &net::DescriptorGate::Shared();
  limits.body_bytes_in_flight = settings.BodyBytesInFlight;
  auto server = std::make_unique<server::Server>(limits);
  handler::BatchAdmission::Shared().SetItemsInFlight(
      settings.BatchItemsInFlight.value_or(handler::kDefaultBatchItemsInFlight));
  server->SetClientAddressPolicy(settings.ClientAddresses);
  const Route routes[] = {
      {"POST", "/http/response-time/single", handler::ResponseTimeSingle},
      {"POST", "/http/response-time/multi", handler::ResponseTimeMulti},
      {"POST", "/ping/single", handler::PingSingle},
      {"POST", "/ping/multi", handler::PingMulti},
      {"GET", "/llms.txt", handler::LlmsTxt},
      {"GET", "/robots.txt", handler::RobotsTxt},
  };
  if (settings.MetricsListen) {
    for (const Route& r : routes) metrics::Global().requests.RegisterRoute(r.path);
    server->Use(middleware::RequestMetricsMiddleware());
  }
  server->Use(middleware::FaultGuardMiddleware());
  server->Use(middleware::BasicAuthMiddleware(settings.BasicAuthUser, settings.BasicAuthPassword));
  server->Use(middleware::LoggingMiddleware());
  std::shared_ptr<ratelimit::WindowStore> windows = ratelimit::MemoryStore::Start();
  if (settings.RateLimitRedis) {
    windows = std::make_shared<ratelimit::FallbackStore>(
        ratelimit::RedisStore::Start(server->io_context(), *settings.RateLimitRedis), std::move(windows));
  }
  // Requests the auth or rate-limit stage will refuse are told apart at their head, so that their
  // bodies are never kept; the early count is the stage's own.
  server->SetHeadHook(middleware::HeadVerdictHook(
      middleware::BasicCredentials(settings.BasicAuthUser, settings.BasicAuthPassword), windows));
  server->Use(middleware::RateLimitMiddleware(std::move(windows)));

  for (const Route& r : routes) server->Add(r.method, r.path, r.handler);
  for (Route& r : extra_routes) server->Add(r.method, std::move(r.path), std::move(r.handler));
  return server;
}

std::unique_ptr<server::Server> BuildMetricsApp(const server::Server& api, const std::atomic<bool>& ready) {
  // A handful of scrapers and probes at most; one address cannot hold more than a few, so that a
  // balancer's health check always finds room (the server's deadlines and shedding apply here too).
  constexpr std::size_t kMetricsConnections = 256;
  constexpr std::size_t kMetricsConnsPerClient = 16;
  server::ServerLimits limits;
  limits.max_connections = kMetricsConnections;
  limits.max_conns_per_client = kMetricsConnsPerClient;
  auto server = std::make_unique<server::Server>(limits);
  server->Add("GET", "/metrics", [&api](server::Context& c) -> boost::asio::awaitable<base::Status> {
    const std::vector<metrics::Sample> extra = {
        {"hostprobe_open_connections", "Connections open on the API listener.", "gauge",
         static_cast<double>(api.ActiveConnections())},
        {"hostprobe_requests_in_flight", "Requests read on the API listener and not yet answered.", "gauge",
         static_cast<double>(api.RequestsInFlight())},
        {"hostprobe_accept_failures_total", "Accepts on the API listener that failed for lack of descriptors.",
         "counter", static_cast<double>(api.AcceptFailures())},
    };
    c.SetContentType("text/plain; version=0.0.4; charset=utf-8");
    c.SetBody(metrics::Render(metrics::Global(), HOSTPROBE_VERSION, extra));
    co_return base::Status::Ok();
  });
  server->Add("GET", "/healthz", Text(200, "ok"));
  server->Add("GET", "/readyz", [&ready](server::Context& c) -> boost::asio::awaitable<base::Status> {
    const bool is_ready = ready.load(std::memory_order_relaxed);
    c.SetStatus(is_ready ? 200 : 503);
    c.SetBody(is_ready ? "ready" : "draining");
    co_return base::Status::Ok();
  });
  return server;
}

}  // namespace hostprobe::app

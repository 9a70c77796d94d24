// Fourth stage: at most 10 requests per client address in fixed 10-second windows, counted in a
// window store (ratelimit/).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ratelimit/window_store.h"
#include "server/context.h"

namespace hostprobe::middleware {

// The key a client's window is counted under: server::ClientKey of its address (an IPv6 client by
// its /64).
std::string RateLimitKey(std::string_view client_address);

// A request counted when its head was complete (see head_verdict.h), carried as Context::Early():
// the stage answers by it instead of counting the request a second time.
struct EarlyCount {
  std::optional<ratelimit::Decision> decision;  // none: the store could not count
};

// The stage around `store`, keyed by RateLimitKey(Context::PeerAddress()), or answering by the
// request's EarlyCount when it has one. Refused:
// "Retry-After" = the seconds left in the window, 429, body "Too Many Requests", success returned,
// nothing passed on. Admitted: passes on, and once the rest has returned (not when it throws) sets
// "X-RateLimit-Limit", "X-RateLimit-Remaining" and "X-RateLimit-Reset", returning the rest's result
// unchanged. A store that cannot count lets the request through unmarked (the stores the service
// builds always answer: the memory store, or the fallback rule ending in it). Thread-safe when the
// store is.
server::Handler RateLimitStage(std::shared_ptr<ratelimit::WindowStore> store);

// The stage on a fresh memory store on the process's seconds clock, with its clean-up thread.
server::Handler RateLimitMiddleware();

// The stage on `store`, as RateLimitStage.
server::Handler RateLimitMiddleware(std::shared_ptr<ratelimit::WindowStore> store);

}  // namespace hostprobe::middleware

// Fourth stage: at most 10 requests per client address in fixed 10-second windows, counted in a
// window store (ratelimit/).
#pragma once

#include <memory>

#include "ratelimit/window_store.h"
#include "server/context.h"

namespace hostprobe::middleware {

// The stage around `store`, keyed by the client's IP address (Context::PeerAddress). Refused:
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

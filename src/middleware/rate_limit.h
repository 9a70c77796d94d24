// Fourth stage: at most 10 requests per client address in fixed 10-second windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/context.h"

namespace hostprobe::middleware {

class RedisWindows;

// Builds the stage with its own store and a clean-up task that deletes expired entries once a
// second; the first build in the process also sets the seconds clock and starts its refresh. Both
// tasks run for the life of the process (the clean-up ends once the stage has been destroyed).
// The stage is safe on any number of threads.
server::Handler RateLimitMiddleware();

// The same stage counting in `shared` (the windows in Redis), its own in-memory windows standing in
// whenever `shared` gives no answer.
server::Handler RateLimitMiddleware(std::shared_ptr<RedisWindows> shared);

// The process-wide seconds clock that every rate-limit stage reads: Unix time in whole seconds,
// refreshed once a second at the turn of the second, so it lags the true time by at most a second.
// The first call sets it and starts its refreshing thread.
const std::atomic<std::uint32_t>& SecondsClock();

}  // namespace hostprobe::middleware

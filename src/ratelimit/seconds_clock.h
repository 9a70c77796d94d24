// The process-wide seconds clock that the rate limit reads instead of the system clock, which keeps
// a count to one atomic load.
#pragma once

#include <atomic>
#include <cstdint>

namespace hostprobe::ratelimit {

// Unix time in whole seconds, refreshed once a second just after the turn of the second, so it lags
// the true time by at most a second. The first call sets it and starts its refreshing thread, which
// runs for the life of the process. Thread-safe.
const std::atomic<std::uint32_t>& SecondsClock();

}  // namespace hostprobe::ratelimit

// Third stage: an opening and a closing severity-log entry per request, sharing one identifier.
#pragma once

#include <string>

#include "server/context.h"

namespace hostprobe::middleware {

// Writes "-> (ID) [METHOD] PATH" at INFO, runs the rest of the chain, then on every way out (a
// returned result or an exception on its way to the fault guard) writes
// "<- (ID) [METHOD] PATH :: STATUS / DURATION", with the response status standing at that moment
// and the monotonic time since the first entry was written. Returns or rethrows what the rest gave.
// No shared state; safe on any number of threads.
server::Handler LoggingMiddleware();

// Wall-clock nanoseconds since the Unix epoch, in decimal (19 digits today). Not unique: two
// readings of the same clock value give the same text.
std::string NewRequestId();

}  // namespace hostprobe::middleware

// The HTTP date form, IMF-fixdate (RFC 9110 section 5.6.7), e.g. "Tue, 15 Dec 2026 04:43:25 GMT".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace hostprobe::http {

// IMF-fixdate of a Unix time in seconds (UTC). Thread-safe.
std::string FormatHttpDate(std::time_t unix_seconds);

// IMF-fixdate of the current second, formatted at most once per second and thread (so the cost
// per answer is one clock read). The view stays valid on the calling thread until its next call.
std::string_view CachedHttpDate();

}  // namespace hostprobe::http

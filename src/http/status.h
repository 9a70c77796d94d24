// Standard reason phrases for status lines (RFC 9110 section 15 and the IANA registry).
#pragma once

#include <string_view>

namespace hostprobe::http {

// The registered reason phrase of `code`, e.g. "Not Found" for 404; "Unknown Status Code" for a
// code without one.
std::string_view StatusText(int code);

}  // namespace hostprobe::http

// Every fixed text of the pipeline stages that reaches a caller or the log.
#pragma once

#include <string_view>

namespace hostprobe::middleware::texts {

// Basic authentication: the refusal's challenge header and its value (401).
inline constexpr std::string_view kChallengeHeader = "WWW-Authenticate";
inline constexpr std::string_view kChallenge = "basic realm=Restricted";
// Body of the 401 refusal.
inline constexpr std::string_view kUnauthorized = "Unauthorized";

// Rate limit: the 429 refusal's header (seconds left in the window) and body.
inline constexpr std::string_view kRetryAfter = "Retry-After";
inline constexpr std::string_view kTooManyRequests = "Too Many Requests";
// Headers of every request the rate limit lets through.
inline constexpr std::string_view kLimitHeader = "X-RateLimit-Limit";
inline constexpr std::string_view kRemainingHeader = "X-RateLimit-Remaining";
inline constexpr std::string_view kResetHeader = "X-RateLimit-Reset";

// Request log, opening INFO entry: kOpening, id, kMethodOpen, method, kMethodClose, path.
inline constexpr std::string_view kOpening = "-> (";
// Closing INFO entry: kClosing, id, kMethodOpen, method, kMethodClose, path, kStatusSep, status,
// kDurationSep, duration.
inline constexpr std::string_view kClosing = "<- (";
inline constexpr std::string_view kMethodOpen = ") [";
inline constexpr std::string_view kMethodClose = "] ";
inline constexpr std::string_view kStatusSep = " :: ";
inline constexpr std::string_view kDurationSep = " / ";

// Fault guard: the error text of a caught fault that carries no text of its own (an error answer's
// body): a null C string, a bool, a float that is no number or infinite, anything else.
inline constexpr std::string_view kNilFault = "<nil>";
inline constexpr std::string_view kTrue = "true";
inline constexpr std::string_view kFalse = "false";
inline constexpr std::string_view kNaN = "NaN";
inline constexpr std::string_view kPlusInf = "+Inf";
inline constexpr std::string_view kMinusInf = "-Inf";
inline constexpr std::string_view kUnknownFault = "unknown fault";

}  // namespace hostprobe::middleware::texts

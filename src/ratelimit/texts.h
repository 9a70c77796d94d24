// Every fixed text of the rate limit's stores that reaches a log or standard error.
#pragma once

#include <string_view>

namespace hostprobe::ratelimit::texts {

// Standard error at start, when HOSTPROBE_RATE_LIMIT_REDIS cannot be read: the prefix, the URL
// with its password shown as kPasswordShown, then the suffix.
inline constexpr std::string_view kRedisUrlRefusal =
    "hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as redis://127.0.0.1:6379/0, not \"";
inline constexpr std::string_view kRedisUrlRefusalEnd = "\"";
// Stands for the password wherever a Redis URL is shown, the ":" that opens it included.
inline constexpr std::string_view kPasswordShown = ":xxxxx";

// WARNING entry, once per outage: kOutage, the Redis endpoint, kOutageReason, the reason, kOutageEnd.
inline constexpr std::string_view kOutage = "Rate-limit windows in Redis at ";
inline constexpr std::string_view kOutageReason = " are unavailable (";
inline constexpr std::string_view kOutageEnd = "); counting in memory until it is back";
inline constexpr std::string_view kOutageSeverity = "WARNING";
// INFO entry when an outage ends: kBackAgain, the Redis endpoint, kBackAgainEnd.
inline constexpr std::string_view kBackAgain = "Rate-limit windows are shared in Redis at ";
inline constexpr std::string_view kBackAgainEnd = " again";

// Reasons inside the WARNING entry.
// The Redis host name resolved to nothing; followed by the name.
inline constexpr std::string_view kNoAddressFor = "no address for ";
// hiredis could not allocate a context.
inline constexpr std::string_view kCannotAllocate = "cannot allocate a connection";
// hiredis's context came without a socket to watch.
inline constexpr std::string_view kNoSocket = "no socket";
// Nothing came back within a limit: kNoAnswerWithin, the limit in milliseconds, kMilliseconds.
inline constexpr std::string_view kNoAnswerWithin = "no answer within ";
// A reply was begun but not finished within the time-out: then the limit and kMilliseconds.
inline constexpr std::string_view kReplyIncomplete = "reply not complete within ";
inline constexpr std::string_view kMilliseconds = "ms";
// Redis closed the connection without saying why.
inline constexpr std::string_view kConnectionClosed = "connection closed";
// The count's reply was not the two integers the script returns.
inline constexpr std::string_view kUnexpectedReply = "unexpected reply to the count";
// A reply ran past the size bound: then the bound and kBytes.
inline constexpr std::string_view kReplyTooLarge = "reply larger than ";
inline constexpr std::string_view kBytes = " bytes";

}  // namespace hostprobe::ratelimit::texts

// The response-time probe: an HTTP GET per hop, redirects followed by hand up to the caller's limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "wire/records.h"

namespace hostprobe::probe {

// A caller's redirect limit above this counts as this: a target that redirects to itself would
// otherwise keep a probe, and the address log it writes a row to per hop, going without end after
// its caller has left. Long real chains stay well inside it.
inline constexpr std::int64_t kMaxRedirects = 10'000;

// A filled response, or the failure (already written to the severity log with its code).
boost::asio::awaitable<base::Result<wire::HTTPFetchResponse>> FetchHTTPResponseFromSingleRequest(
    wire::HTTPFetchRequest r, std::int64_t depth, std::vector<std::string> redirects);

// Every request probed at once; the successful responses, OriginalHost set, in finishing order.
// Each failure is written as one line to standard error. An item that faults fails like any other,
// with an ERROR entry of its own code and its line; the batch still answers.
boost::asio::awaitable<std::vector<wire::HTTPFetchResponse>> FetchHTTPResponseFromManyRequests(
    std::vector<wire::HTTPFetchRequest> requests);

}  // namespace hostprobe::probe

// The response-time probe: an HTTP GET per hop, redirects followed by hand up to the caller's limit.
#pragma once

#include <cstddef>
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

// The bounds below make what one redirecting target can cost proportional to what real chains
// need, not to the product of a caller's limit and the length of a Location: a target that
// redirects to itself with a 60 KB Location would otherwise make one request hold, log and answer
// hundreds of megabytes. Past any of them the hop fails as a sending failure (code 9XKJ3D4C).
//
// A Location longer than this is not followed: browsers and CDNs refuse URLs past 8 KiB, and a
// real redirect's Location is a few hundred bytes at most.
inline constexpr std::size_t kMaxLocationBytes = 8 * 1024;
// One probe's redirect list, in bytes of URL text: 3,000 hops of real URLs stay far within it, and
// it bounds the answer, the memory and the address-log rows of one item.
inline constexpr std::size_t kMaxRedirectBytes = 1024 * 1024;
// The redirect lists of one batch together: what its items collect (and its answer then carries)
// can never pass it, however many items redirect at once. A batch of short chains never meets it.
inline constexpr std::size_t kMaxBatchRedirectBytes = 64 * 1024 * 1024;

// A filled response, or the failure (already written to the severity log with its code). With
// `detail`, the response carries each request of its chain: where it dialled, its phases (those of
// the last add up to ResponseTime's interval in microseconds), its head and TLS facts.
boost::asio::awaitable<base::Result<wire::HTTPFetchResponse>> FetchHTTPResponseFromSingleRequest(
    wire::HTTPFetchRequest r, std::int64_t depth, std::vector<std::string> redirects, bool detail = false);

// Every request probed at once; the successful responses, OriginalHost set, in finishing order.
// Each failure is written as one line to standard error. An item that faults fails like any other,
// with an ERROR entry of its own code and its line; the batch still answers. With `detail`, every
// response carries its detail, and a failed item is answered too, in its finishing place: its ID
// and OriginalHost, Host the URL it failed at, the locations followed before, and in its detail
// the phase it failed in and the text the single endpoint would have answered.
boost::asio::awaitable<std::vector<wire::HTTPFetchResponse>> FetchHTTPResponseFromManyRequests(
    std::vector<wire::HTTPFetchRequest> requests, bool detail = false);

}  // namespace hostprobe::probe

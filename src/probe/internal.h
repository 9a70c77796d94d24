// The probes with their collaborators passed in, so that tests can put a fake address parser, a
// fake client or a fake connection step in place of the real ones. Production code uses fetcher.h
// and ping.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "address/parser.h"
#include "base/result.h"
#include "exec/budget.h"
#include "http_client/client.h"
#include "net/dial.h"
#include "net/resolve.h"
#include "probe/response_time.h"
#include "probe/target.h"
#include "wire/records.h"

namespace hostprobe::probe::internal {

struct ProbeEnv {
  std::function<boost::asio::awaitable<base::Result<address::URL>>(std::string)> parse;
  std::function<http_client::Client&()> client;
};

// The real parser and the shared client.
const ProbeEnv& DefaultEnv();

// FetchHTTPResponseFromSingleRequest and FetchHTTPResponseFromManyRequests over env, which must
// outlive the call. With batch_locations (a batch's item), each location followed also takes its
// bytes from that budget, and keeps them on success (the batch's answer holds them); a failed
// probe gives back all it took. Past kMaxLocationBytes, kMaxRedirectBytes or the budget the probe
// fails with a sending failure. With `detail`, each request sent is noted there, and on a
// failure its phase, text and where the chain stopped.
boost::asio::awaitable<base::Result<wire::HTTPFetchResponse>> FetchWith(const ProbeEnv& env, wire::HTTPFetchRequest r,
                                                                        std::int64_t depth,
                                                                        std::vector<std::string> redirects,
                                                                        exec::Budget* batch_locations = nullptr,
                                                                        wire::FetchDetail* detail = nullptr);
// batch_location_bytes: the budget of the batch's redirect lists together.
boost::asio::awaitable<std::vector<wire::HTTPFetchResponse>> FetchManyWith(
    const ProbeEnv& env, std::vector<wire::HTTPFetchRequest> requests,
    std::size_t batch_location_bytes = kMaxBatchRedirectBytes, bool detail = false);

// "YYYY/MM/DD HH:MM:SS TEXT\n" for the given local time.
std::string StderrLine(const std::tm& local, std::string_view text);

// Writes the ERROR entry of a batch item that ended by `fault` (not null) under texts::kCodeItemFault, and
// returns the error the fault stands for (its text is exec::TaskGroup::FaultText). Thread-safe.
base::Error LogItemFault(const std::exception_ptr& fault);

// net::ConnectAny, or a stand-in for it.
using Connector = std::function<boost::asio::awaitable<net::DialResult>(
    const std::vector<boost::asio::ip::address>&, std::uint16_t, std::chrono::steady_clock::time_point)>;

// What PingMany works with; tests put fakes, a shorter limit or fewer lanes in.
struct PingSetup {
  Connector connect;  // net::TouchAny, or a stand-in for it
  net::Resolver resolve;  // empty: the system resolver
  // Each item's own time for its lookup and its connection together, from its lookup's start.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  std::size_t lanes = 0;  // lookups of a slice in flight at once; 0: as net::EachOptions
  std::size_t window = kBatchWindow;  // items of a batch under way at once
};

// PingMany with setup, which must outlive the call.
boost::asio::awaitable<std::vector<wire::PingResponse>> PingManyWith(std::vector<DialTarget> targets,
                                                                     const PingSetup& setup, bool detail = false);

}  // namespace hostprobe::probe::internal

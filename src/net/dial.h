// Outbound TCP connections: one attempt (resolution and connection) under a single overall time
// limit, trying each address of a name in the resolver's order. Shared by both probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace hostprobe::net {

// An address that did not accept, and the text of its failure (as DialResult::error words it).
struct FailedAttempt {
  boost::asio::ip::address address;
  std::string error;
};

struct DialResult {
  // Connected when error is empty; closed otherwise.
  std::optional<boost::asio::ip::tcp::socket> socket;
  boost::asio::ip::tcp::endpoint remote;  // where the socket is connected
  std::optional<base::Error> error;
  // The error is the peer's refusal (RST to our SYN), which callers report as a verdict.
  bool refused = false;
  // A connection opened and closed at once (TouchAny): how the close went.
  boost::system::error_code close_error;
  // Every address that failed, in the order tried (ConnectAny, TouchAny): empty when the first
  // one accepted.
  std::vector<FailedAttempt> failed;
};

// Resolves host (on a lookup thread) and connects to its addresses in the resolver's order until one
// accepts, all within `limit`, which counts from the start of the lookup. Each address gets an equal share of what is left of
// the limit, but at least 2 s, so that one silent address does not starve the others.
//
// Errors, worded like the rest of the probe's callers expect ("dial tcp" + where + reason):
//   "dial tcp: address P: invalid port"      port outside 0..65535; nothing is resolved or dialled
//   "dial tcp: lookup H: ..."                 the resolver's failure (or "i/o timeout" past the limit)
//   "dial tcp A:P: i/o timeout"               no answer from address A within its share
//   "dial tcp A:P: connect: <reason>"         refused, unreachable, and the like
// When every address fails, the first failure is reported; `refused` tells whether that one was
// ECONNREFUSED. Opens one socket at a time; callers hold a descriptor permit around the call.
boost::asio::awaitable<DialResult> DialTcp(std::string host, std::int64_t port,
                                           std::chrono::steady_clock::duration limit);

// DialTcp's connection step for addresses already looked up: each address in turn until one accepts,
// all before `deadline`, with the same sharing rule and error wording.
boost::asio::awaitable<DialResult> ConnectAny(const std::vector<boost::asio::ip::address>& addresses,
                                              std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// ConnectAny for a connection that is closed as soon as it opens, as the reachability probe wants
// it: the same order, shares, errors and `refused`, but the socket is a bare descriptor watched by
// ConnectWatch (far cheaper when thousands run at once) and the result never holds one. When an
// address accepted, `error` is empty, `remote` names it and `close_error` tells how the close went.
boost::asio::awaitable<DialResult> TouchAny(const std::vector<boost::asio::ip::address>& addresses,
                                            std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// "A:P" for IPv4, "[A]:P" for IPv6: the form an address takes in the error texts above.
std::string EndpointText(const boost::asio::ip::address& address, std::uint16_t port);

// The system's reason in the lower-case form used throughout our error texts
// ("Network is unreachable" -> "network is unreachable").
std::string Reason(const boost::system::error_code& ec);

}  // namespace hostprobe::net

// Opening the client's connections: the host looked up (lookups of one name that overlap share one
// answer), then its addresses tried by net::ConnectAny, resolving and connecting under one limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace hostprobe::http_client {

struct Connection;
struct ExchangeTrace;

// The limit on resolving and connecting together, the same as the reachability probe's.
inline constexpr std::chrono::steady_clock::duration kDialLimit = std::chrono::seconds(30);

// Connects to `host` (a name, or an address literal that is not looked up) on the port that the
// URL writes as `port`: any run of digits, leading zeros included (RFC 3986 section 3.2.3).
// Takes a DescriptorGate::Shared() permit once the addresses are known and before any socket is
// opened; the wait for it does not count against `limit`, which covers the lookup and the
// connection attempts (each address gets its share as net::ConnectAny deals it out).
// Returns the connection, its socket on the caller's executor, holding the permit. Errors:
//   "dial tcp: address PORT: invalid port"        PORT not a TCP port; nothing is looked up
//   "dial tcp: lookup HOST: REASON"                the lookup failed, or "i/o timeout" past the limit
//   "dial tcp A:PORT: connect: REASON"             the first address's failure, when none accepted
//   "dial tcp A:PORT: i/o timeout"                 ... when it did not answer within its share
//   "dial tcp A:PORT: socket: REASON"              ... when no socket could be opened for it
// with PORT as the URL writes it. With a trace (which must outlive the call), the lookup's end
// closes its kDns phase (the wait for a descriptor counts as connecting) and the connection's its
// kConnect phase; the peer, and the addresses that failed, are noted there. Thread-safe.
boost::asio::awaitable<base::Result<std::shared_ptr<Connection>>> Connect(
    std::string host, std::string port, std::chrono::steady_clock::duration limit = kDialLimit,
    ExchangeTrace* trace = nullptr);

// "host:port", with the host in brackets when it holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace hostprobe::http_client

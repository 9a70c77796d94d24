// Host-name resolution through the system resolver (getaddrinfo: /etc/hosts and nsswitch apply),
// asking for IPv4 and IPv6 alike (AF_UNSPEC, no AI_ADDRCONFIG), addresses in the resolver's order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace hostprobe::base {

// Blocking. Errors: "lookup NAME: no such host" when the name does not exist or resolves to no
// address; otherwise "lookup NAME: " + the resolver's own reason. Thread-safe.
Result<std::vector<boost::asio::ip::address>> ResolveHost(const std::string& name);

// The same on the shared blocking pool. With a deadline, a lookup that outlives it is abandoned and
// the result is the error "lookup NAME: i/o timeout".
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> ResolveHostAsync(std::string name);
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> ResolveHostAsync(
    std::string name, std::chrono::steady_clock::duration deadline);

// Text form of an address: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 for IPv6, no zone.
std::string AddressText(const boost::asio::ip::address& address);

}  // namespace hostprobe::base

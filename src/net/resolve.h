// Host-name resolution through the system resolver (getaddrinfo: /etc/hosts and nsswitch apply),
// asking for IPv4 and IPv6 alike (AF_UNSPEC, no AI_ADDRCONFIG), addresses in the resolver's order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace hostprobe::net {

// Blocking. Errors: "lookup NAME: no such host" when the name does not exist or resolves to no
// address; otherwise "lookup NAME: " + the resolver's own reason. Thread-safe. A name that
// KeptFromResolver (host_name.h) holds is never handed to the system resolver: the dotted-decimal
// form of an IPv4 address is answered as that address, every other such name "no such host".
base::Result<std::vector<boost::asio::ip::address>> ResolveHost(const std::string& name);

// A lookup of one name, as ResolveHost does it or in its place.
using Resolver = std::function<base::Result<std::vector<boost::asio::ip::address>>(const std::string&)>;

// ResolveHost with `system` in place of the system resolver (tests, fuzzing): system is called only
// for the names ResolveHost would hand to getaddrinfo, and its answer is returned as it is.
base::Result<std::vector<boost::asio::ip::address>> ResolveHostWith(const std::string& name, const Resolver& system);

// The same on the shared blocking pool. Lookups of one name that overlap in time share one resolver
// call and its answer. With a deadline, a lookup that outlives it is abandoned and the result is the
// error "lookup NAME: i/o timeout" (this form is never shared).
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> ResolveHostAsync(std::string name);
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> ResolveHostAsync(
    std::string name, std::chrono::steady_clock::duration deadline);

// One finished lookup of ResolveEach.
struct Lookup {
  std::size_t index;  // position of the name in the list given
  base::Result<std::vector<boost::asio::ip::address>> result;
  std::chrono::steady_clock::duration took;  // time spent in the resolver itself (queueing excluded); for a
                                            // timed-out name, the time from the call to the deadline
};

// Whether a name that a list holds several times is looked up once and its answer handed to every
// position (the way resolvers such as Go's merge concurrent lookups of one name), or once for each.
enum class SameName { kLookUpEach, kLookUpOnce };

// Looks up every name of a list on the shared blocking pool and calls on_each, on the caller's
// executor, for each position of the list as its lookup finishes (finishing order); resumes when
// every position has been delivered. The lookups share a few pool tasks that each take the next
// name when done with one, so a long list costs a handful of thread hand-overs instead of two per
// name, and at most kLookupLanes lookups run at a time. Positions not delivered by `deadline` are
// delivered then with "lookup NAME: i/o timeout" and their lookups abandoned. Calls of on_each
// never overlap and all have returned when ResolveEach resumes its caller.
inline constexpr std::size_t kLookupLanes = 16;
using LookupSink = std::function<void(Lookup&&)>;
boost::asio::awaitable<void> ResolveEach(std::vector<std::string> names, std::chrono::steady_clock::time_point deadline,
                                         SameName same, LookupSink on_each);

// The same with another resolver in place of ResolveHost (tests); resolve must be thread-safe.
boost::asio::awaitable<void> ResolveEach(std::vector<std::string> names, std::chrono::steady_clock::time_point deadline,
                                         SameName same, LookupSink on_each, Resolver resolve);

// Text form of an address: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 for IPv6, no zone.
std::string AddressText(const boost::asio::ip::address& address);

}  // namespace hostprobe::net

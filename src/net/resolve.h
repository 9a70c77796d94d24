// Host-name resolution through the system resolver (getaddrinfo: /etc/hosts and nsswitch apply),
// asking for IPv4 and IPv6 alike (AF_UNSPEC, no AI_ADDRCONFIG), addresses in the resolver's order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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

// The answer ResolveHost gives without the system resolver, at once: for names that never exist,
// names kept from the resolver and names the hosts file settles. Empty when only the resolver can
// tell; a caller then looks the name up as usual. Thread-safe; never blocks on the resolver.
std::optional<base::Result<std::vector<boost::asio::ip::address>>> ResolveHostAtOnce(const std::string& name);

using Clock = std::chrono::steady_clock;

// No limit on a lookup's time: it ends when the resolver gives up.
inline constexpr Clock::duration kNoLimit = Clock::duration::max();

// The same on a lookup thread (lookup_threads.h). Lookups of one name that overlap in time share
// one resolver call and its answer.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> ResolveHostAsync(std::string name);

// One finished lookup of ResolveEach.
struct Lookup {
  std::size_t index;  // position of the name in the list given
  base::Result<std::vector<boost::asio::ip::address>> result;
  Clock::duration took;  // time spent in the resolver itself (waiting for a thread excluded); for a
                         // timed-out name, its limit
};

// ResolveHostAsync under a limit that counts from the moment the lookup starts, so that waiting
// for a lookup thread is not held against it: a lookup still running at its limit is abandoned
// (its thread finishes it, its answer is dropped) and the result is "lookup NAME: i/o timeout".
// This form never shares a lookup. The Lookup's index is 0.
boost::asio::awaitable<Lookup> ResolveWithin(std::string name, Clock::duration limit);

// ResolveWithin's result alone.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> ResolveHostAsync(
    std::string name, Clock::duration limit);

// Whether a name that a list holds several times is looked up once and its answer handed to every
// position (the way resolvers such as Go's merge concurrent lookups of one name), or once for each.
enum class SameName { kLookUpEach, kLookUpOnce };

// Most lookups of one ResolveEach call in flight at once: half the lookup threads, so that a
// second batch, or a lone lookup, still finds threads while a large batch runs.
inline constexpr std::size_t kLookupLanes = 1024;

// With the in-process resolver (dns_lookup.h), which holds no thread per lookup, a call that
// leaves the lanes to the resolver keeps this many in flight instead.
inline constexpr std::size_t kInProcessLanes = 4096;

struct EachOptions {
  Clock::duration limit = kNoLimit;  // for each lookup, from the moment it starts
  SameName same = SameName::kLookUpEach;
  // Lookups in flight at once; 0 leaves it to the resolver: kLookupLanes on lookup threads,
  // kInProcessLanes in the process.
  std::size_t lanes = 0;
  Resolver resolve;                  // thread-safe stand-in for ResolveHost (tests); empty: ResolveHost
};

// Returns whether the caller wants the rest of the lookups.
using LookupSink = std::function<bool(Lookup&&)>;

// Looks up every name of a list on lookup threads and calls on_each, on the caller's executor,
// for each position of the list as its lookup finishes (finishing order); resumes when every
// position has been delivered. The lookups run on `lanes` thread jobs that each take the next
// name when done with one, so a long list costs a handful of thread hand-overs per lane, not two
// per name. Each lookup has options.limit from its own start, as ResolveWithin: one still running
// then is abandoned and its positions are delivered with "lookup NAME: i/o timeout" and took ==
// limit, while the lanes go on with the other names. When on_each returns false, the call ends
// there: no further lookup starts, those running are abandoned and nothing more is delivered.
// Calls of on_each never overlap and all have returned when ResolveEach resumes its caller.
boost::asio::awaitable<void> ResolveEach(std::vector<std::string> names, EachOptions options, LookupSink on_each);

// Text form of an address: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 for IPv6, no zone.
std::string AddressText(const boost::asio::ip::address& address);

}  // namespace hostprobe::net

// Answers from the hosts file without a resolver call, for the names it settles alone.
//
// The system resolver reads the whole hosts file (open, stat, read, close and more) on every
// lookup, which makes a batch of thousands of probes spend most of its time in system calls. The
// parsed file is kept here instead and re-read when the file changes, looked at with a stat at most
// once a second, much as Go's resolver keeps it. Only answers the resolver would give unchanged are
// served: the hosts source comes first in nsswitch.conf, and the name stands exactly once in the
// file with one plain address (no zone, no IPv4-mapped form), so there is no order among addresses
// to decide. Everything else, misses included, goes to the resolver as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace hostprobe::net {

// The single address the hosts file gives name, or nothing when the resolver must decide. Nothing
// for a name KeptFromResolver (host_name.h) holds, whatever the file says. Thread-safe.
std::optional<boost::asio::ip::address> HostsFileAddress(const std::string& name);

// Whether the hosts file lists `name`, or `name` less a trailing dot, in any form, or could not be
// read whole: then the system resolver's `files` source may answer it, and only the system resolver
// gives its answer. False when there is no hosts file. Thread-safe.
bool HostsFileMayAnswer(const std::string& name);

// The same against given file texts, without caching (tests).
std::optional<boost::asio::ip::address> HostsFileAddressIn(std::string_view hosts, std::string_view nsswitch,
                                                           std::string_view name);

}  // namespace hostprobe::net

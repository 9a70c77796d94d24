// Name lookups from DNS inside the process (c-ares): one resolver thread and one socket per name
// server instead of a lookup thread, a fresh socket and fresh reads of /etc/nsswitch.conf,
// /etc/hosts and /etc/resolv.conf per lookup. It stands in for the system resolver only where its
// answer is the system resolver's: "hosts: files dns" in nsswitch.conf (the hosts-file table answers
// `files`), a resolv.conf that uses nothing beyond servers, a search list, ndots, timeout, attempts
// and rotate, a plain host name the hosts file does not list, and an answer that is addresses (several
// in glibc's order, net/address_order.h, where that order is certain), "no such host" or a time-out.
// Everything else (several addresses whose order only getaddrinfo can be sure of; server failures;
// names without data) is left to getaddrinfo.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace hostprobe::net {

using DnsAnswer = base::Result<std::vector<boost::asio::ip::address>>;

// Called once with the answer, or with nothing when the system resolver must answer the name. Runs
// on the resolver's thread, on its ordering thread for an answer of several addresses, or on the
// caller's when the lookup cannot start: must not block.
using DnsDone = std::function<void(std::optional<DnsAnswer>)>;

// Whether the in-process resolver takes `name` now: the configuration fits (looked at again at
// most once a second, so an edit shows within a second), the name is a plain host name and the
// hosts file does not list it. Thread-safe.
bool DnsLookupTakes(const std::string& name);

// Whether the configuration is one the in-process resolver answers now (DnsLookupTakes without a
// name). Thread-safe.
bool DnsLookupOn();

// Starts a lookup of `name` (one DnsLookupTakes accepted). At most kDnsInFlight lookups are in
// flight; later ones queue, first come first served. Thread-safe; never blocks.
void LookUpInDns(std::string name, DnsDone done);

inline constexpr std::size_t kDnsInFlight = 8192;

// Whether these nsswitch.conf and resolv.conf texts are a configuration the in-process resolver
// answers exactly as getaddrinfo does (tests).
bool DnsConfigFits(std::string_view nsswitch, std::string_view resolv_conf);

// Whether `name` is a host name the system resolver's DNS source would send as it is: LDH labels of
// 1 to 63 bytes, not beginning or ending with "-", at most 253 bytes, an optional trailing dot.
bool IsPlainHostName(std::string_view name);

}  // namespace hostprobe::net

// The client's address behind trusted balancers: trusted proxy networks, the rightmost untrusted
// hop of X-Forwarded-For (as nginx's real-IP module with real_ip_recursive), and PROXY protocol
// v1/v2 headers (see proxy_header.h). Pure parsing here; the server applies it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "http/field.h"

namespace hostprobe::server {

// A set of IPv4 and IPv6 networks.
class TrustedProxies {
 public:
  // "10.0.0.0/8, 192.168.1.7, ::1/128": comma-separated CIDRs or single addresses (blanks around
  // items ignored, empty text = none). Error: "hostprobe: HOSTPROBE_TRUSTED_PROXIES: NETWORK is
  // not an IPv4 or IPv6 network".
  static base::Result<TrustedProxies> Parse(std::string_view list);

  bool empty() const { return networks_.empty(); }
  // An IPv4-mapped IPv6 address counts as its IPv4 address.
  bool Contains(const boost::asio::ip::address& address) const;

 private:
  struct Network {
    boost::asio::ip::address base;  // host bits cleared
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// How the server learns client addresses. The default trusts nobody: the TCP peer is the client.
struct ClientAddressPolicy {
  TrustedProxies trusted;
  // Trusted peers open every connection with a PROXY protocol header, which names the client;
  // X-Forwarded-For is then ignored.
  bool proxy_protocol = false;
};

// An IP address in text form; an IPv4-mapped IPv6 address reads as its IPv4 address, and an IPv6
// address with a zone is none (the zone names an interface of the sender, meaningless here).
std::optional<boost::asio::ip::address> ParseClientAddress(std::string_view text);

// What one client is counted as under the per-client caps (connections, rate limit, body bytes):
// an IPv4 address as itself; an IPv6 address as its /64 network, "2001:db8:1:2::/64", since one
// subscriber usually holds a whole /64 and picks any address in it; an IPv4-mapped IPv6 address
// as its IPv4 address. Text that is no IP address is its own key.
std::string ClientKey(std::string_view address);

// The client behind `peer` by the X-Forwarded-For fields among `headers` (several fields read as
// one comma-joined list, RFC 9110 section 5.3): walking from the right, the first address that is
// not trusted. When every address is trusted, the leftmost; when an item is not an IP address, the
// last trusted address before it (or the peer). `peer` itself must be trusted: otherwise, or without
// the header, the peer.
std::string ForwardedClient(const std::string& peer, std::span<const http::Field> headers,
                            const TrustedProxies& trusted);

}  // namespace hostprobe::server

// The client's address behind trusted balancers: trusted proxy networks, the rightmost untrusted
// hop of X-Forwarded-For (as nginx's real-IP module with real_ip_recursive), and PROXY protocol
// v1/v2 headers (HAProxy's send-proxy / send-proxy-v2). Pure parsing here; the server applies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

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

// The client behind `peer` by the X-Forwarded-For fields among `headers` (several fields read as
// one comma-joined list, RFC 9110 section 5.3): walking from the right, the first address that is
// not trusted. When every address is trusted, the leftmost; when an item is not an IP address, the
// last trusted address before it (or the peer). `peer` itself must be trusted: otherwise, or without
// the header, the peer.
std::string ForwardedClient(const std::string& peer, std::span<const http::Field> headers,
                            const TrustedProxies& trusted);

// The outcome of reading a PROXY protocol header from the first bytes of a connection.
struct ProxyHeader {
  enum class State { kNeedMore, kInvalid, kDone } state = State::kNeedMore;
  std::size_t length = 0;                // bytes of the header (kDone)
  std::optional<std::string> source;     // the client; none for LOCAL / UNKNOWN (the peer stands)
};

// Parses a v1 ("PROXY TCP4 ...\r\n", at most 107 bytes) or v2 (binary, 16 bytes + length) header at
// the start of `bytes`. kNeedMore while `bytes` could still begin a valid header.
ProxyHeader ParseProxyHeader(std::string_view bytes);

// The client of a connection just accepted from `peer`: when the policy wants a PROXY header from
// that peer, reads it from the socket into buf[0, end) and moves `begin` past it (request bytes
// that came along stay in the buffer); otherwise the peer, reading nothing. nullopt when a header
// was wanted and the bytes are not one, or the connection ended first: the caller closes it.
boost::asio::awaitable<std::optional<std::string>> ConnectionClient(boost::asio::ip::tcp::socket& socket,
                                                                    const std::string& peer,
                                                                    const ClientAddressPolicy& policy,
                                                                    std::string& buf, std::size_t& begin,
                                                                    std::size_t& end);

}  // namespace hostprobe::server

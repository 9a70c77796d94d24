// The PROXY protocol (HAProxy's send-proxy / send-proxy-v2): the header a trusted balancer sends
// before any request to name the client it carries, and reading it off a new connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/client_address.h"

namespace hostprobe::server {

// The outcome of reading a PROXY protocol header from the first bytes of a connection.
struct ProxyHeader {
  enum class State { kNeedMore, kInvalid, kDone } state = State::kNeedMore;
  std::size_t length = 0;             // bytes of the header (kDone)
  std::optional<std::string> source;  // the client; none for LOCAL / UNKNOWN (the peer stands)
};

// Parses a v1 ("PROXY TCP4 ...\r\n", at most 107 bytes) or v2 (binary, 16 bytes + length) header at
// the start of `bytes`. kNeedMore while `bytes` could still begin a valid header.
ProxyHeader ParseProxyHeader(std::string_view bytes);

// The client of a connection just accepted from `peer`: when the policy wants a PROXY header from
// that peer, reads it from the socket into buf[0, end) and moves `begin` past it (request bytes
// that came along stay in the buffer); otherwise the peer, reading nothing. nullopt when a header
// was wanted and the bytes are not one, the connection ended first, or the header was not whole by
// `due`: the caller closes it, unanswered.
boost::asio::awaitable<std::optional<std::string>> ConnectionClient(boost::asio::ip::tcp::socket& socket,
                                                                    const std::string& peer,
                                                                    const ClientAddressPolicy& policy, std::string& buf,
                                                                    std::size_t& begin, std::size_t& end,
                                                                    std::chrono::steady_clock::time_point due);

}  // namespace hostprobe::server

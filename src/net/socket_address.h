// Addresses to and from the socket-address structures the C interfaces speak (getaddrinfo,
// c-ares, connect, getsockname).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace hostprobe::net {

// The address `sa` holds (an IPv6 one with its scope), or none for another family or a structure
// too short for its own.
inline std::optional<boost::asio::ip::address> AddressOf(const sockaddr* sa, std::size_t length) {
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace hostprobe::net

// Test support: a raw HTTP client for whole-answer assertions. It sends exactly the bytes it is
// given and reads everything the server sends until it closes, so nothing is parsed or reordered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostprobe::support {

// A TCP socket connected to 127.0.0.1:port, bound first to `source` (an IPv4 loopback address in
// host byte order) when given; -1 when the socket, the bind or the connect fails. The caller closes it.
int ConnectLoopback(std::uint16_t port, std::optional<std::uint32_t> source = std::nullopt);

// Connects an existing TCP socket to 127.0.0.1:port; false when the connect fails.
bool ConnectSocket(int fd, std::uint16_t port);

// Writes all of bytes, stopping silently when the other side has gone.
void SendAll(int fd, std::string_view bytes);

// Everything received until the other side closes (or the connection fails).
std::string ReadToEnd(int fd);

struct ExchangeOptions {
  bool end_sending = true;  // shut down the sending side after the request, as a one-shot client does
  std::optional<std::uint32_t> source;
};

// Sends request on a new connection and returns every byte answered until the server closed.
std::string Exchange(std::uint16_t port, std::string_view request, ExchangeOptions options = {});

}  // namespace hostprobe::support

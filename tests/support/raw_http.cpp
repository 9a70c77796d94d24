#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostprobe::support {

namespace {

sockaddr_in Ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host_order_address);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

bool ConnectSocket(int fd, std::uint16_t port) {
  const sockaddr_in address = Ipv4(INADDR_LOOPBACK, port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int ConnectLoopback(std::uint16_t port, std::optional<std::uint32_t> source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    const sockaddr_in from = Ipv4(*source, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (!ConnectSocket(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Exchange(std::uint16_t port, std::string_view request, ExchangeOptions options) {
  const int fd = ConnectLoopback(port, options.source);
  if (fd < 0) return "";
  SendAll(fd, request);
  if (options.end_sending) ::shutdown(fd, SHUT_WR);
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  return answer;
}

}  // namespace hostprobe::support

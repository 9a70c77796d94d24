#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/raw_http.h"

namespace hostprobe::support {

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

LoopbackPort::LoopbackPort(std::optional<int> backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    Fail("bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (backlog && ::listen(fd_, *backlog) != 0) {
    ::close(fd_);
    Fail("listen");
  }
}

LoopbackPort::~LoopbackPort() {
  if (filler_ >= 0) ::close(filler_);
  ::close(fd_);
}

int LoopbackPort::Accept(int wait_ms) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackPort::FillQueue() {
  filler_ = ConnectLoopback(port_);
  if (filler_ < 0) Fail("connect");
}

std::uint16_t ClosedPort() {
  const LoopbackPort bound(std::nullopt);
  return bound.port();
}

ScriptedPeer::ScriptedPeer(Respond respond) : respond_(std::move(respond)), thread_([this] { Serve(); }) {}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
}

std::string ScriptedPeer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ScriptedPeer::heads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ScriptedPeer::Serve() {
  while (!stop_) {
    // A short wait, so that the destructor is never kept waiting for a client that does not come.
    const int fd = listener_.Accept(20);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    respond_(fd, head);
    ::close(fd);
  }
}

ScriptedPeer::Respond Answer(std::string bytes) {
  return [bytes = std::move(bytes)](int fd, const std::string&) { SendAll(fd, bytes); };
}

}  // namespace hostprobe::support

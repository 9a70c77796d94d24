#include "support/resp_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace hostprobe::support {
namespace {

// One whole command at the front of `buf` ("*N\r\n" then N "$LEN\r\nBYTES\r\n"), taken off it;
// nullopt while it is not all there.
std::optional<std::vector<std::string>> TakeCommand(std::string& buf) {
  std::size_t pos = 0;
  const auto line = [&]() -> std::optional<long long> {
    const std::size_t end = buf.find("\r\n", pos);
    if (end == std::string::npos || end == pos) return std::nullopt;
    const long long n = std::stoll(buf.substr(pos + 1, end - pos - 1));
    pos = end + 2;
    return n;
  };
  const std::optional<long long> count = line();
  if (!count) return std::nullopt;
  std::vector<std::string> command;
  for (long long i = 0; i < *count; ++i) {
    const std::optional<long long> len = line();
    if (!len || buf.size() < pos + static_cast<std::size_t>(*len) + 2) return std::nullopt;
    command.push_back(buf.substr(pos, static_cast<std::size_t>(*len)));
    pos += static_cast<std::size_t>(*len) + 2;
  }
  buf.erase(0, pos);
  return command;
}

// Sends wait at most a moment at a time (SO_SNDTIMEO), so a client that stops reading without
// closing cannot keep the peer from being stopped.
bool SendAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RespPeer::RespPeer(Script script) : script_(std::move(script)), thread_([this] { Serve(); }) {}

RespPeer::~RespPeer() {
  stop_ = true;
  Release();
  thread_.join();
}

std::string RespPeer::url() const { return "redis://127.0.0.1:" + std::to_string(port()); }

void RespPeer::SetRefusing(bool refusing) { refusing_ = refusing; }

void RespPeer::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

std::vector<std::string> RespPeer::commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

void RespPeer::Serve() {
  while (!stop_) {
    const int fd = listener_.Accept(20);
    if (fd < 0) continue;
    if (!refusing_) {
      const timeval wait{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      ++served_;
      ServeOne(fd);
    } else {
      ++refused_;
    }
    ::close(fd);
  }
}

void RespPeer::ServeOne(int fd) {
  std::string buf;
  char chunk[4096];
  while (!stop_ && !refusing_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    while (std::optional<std::vector<std::string>> command = TakeCommand(buf)) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command->empty() ? std::string() : command->front());
      }
      if (!Write(fd, script_(*command))) return;
    }
  }
}

bool RespPeer::Write(int fd, const RespReply& reply) {
  if (!SendAll(fd, reply.bytes.data(), reply.bytes.size(), stop_)) return false;
  if (reply.hold && !WaitForRelease()) return false;
  if (!SendAll(fd, reply.later.data(), reply.later.size(), stop_)) return false;
  const std::string filler(64 * 1024, 'x');
  for (std::size_t left = reply.stream_bytes; left > 0 && !stop_;) {
    const std::size_t n = std::min(left, filler.size());
    // A client that has stopped reading and closed ends the stream here.
    if (!SendAll(fd, filler.data(), n, stop_)) return false;
    left -= n;
  }
  return true;
}

bool RespPeer::WaitForRelease() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_ || stop_; });
  released_ = false;
  return !stop_;
}

RespPeer::Script AnswerSetup(RespPeer::Script rest) {
  return [rest = std::move(rest)](const std::vector<std::string>& command) -> RespReply {
    const std::string name = command.empty() ? std::string() : command.front();
    if (name == "AUTH" || name == "SELECT") return {"+OK\r\n"};
    if (name == "SCRIPT") return {"$40\r\n0123456789012345678901234567890123456789\r\n"};
    if (name == "PING") return {"+PONG\r\n"};
    return rest(command);
  };
}

std::string CountReply(long long hits, long long ttl_ms) {
  return "*2\r\n:" + std::to_string(hits) + "\r\n:" + std::to_string(ttl_ms) + "\r\n";
}

}  // namespace hostprobe::support

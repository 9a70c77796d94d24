// Test support: peers on ephemeral 127.0.0.1 ports. A LoopbackPort is a bare socket the test drives
// by hand (refuse, queue, fill the backlog); a ScriptedPeer answers every connection on a thread of
// its own with whatever the test scripts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hostprobe::support {

class LoopbackPort {
 public:
  // Listening with the given backlog, nothing accepted until the test asks; with no backlog, bound
  // only, so that every connection to the port is refused and no one else takes it meanwhile.
  // Throws std::runtime_error when the socket cannot be set up.
  explicit LoopbackPort(std::optional<int> backlog);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::uint16_t port() const { return port_; }

  // The next queued connection, waiting for it at most `wait_ms`; -1 when there is none. The caller
  // closes it.
  int Accept(int wait_ms = 0) const;

  // Connects once from a client socket that stays open for the object's lifetime; with backlog 0
  // that fills the accept queue, and Linux then drops further SYNs instead of answering them.
  void FillQueue();

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// A port nothing listens on any more: bound once, then closed. Another process may take it, so
// tests use it only where that would not change what they check.
std::uint16_t ClosedPort();

class ScriptedPeer {
 public:
  // Called with the connection and the request head as read (up to and including the blank line,
  // or whatever came before the client stopped sending); the connection is closed on return.
  using Respond = std::function<void(int fd, const std::string& head)>;

  // Serves connections one after another on its own thread until destroyed.
  explicit ScriptedPeer(Respond respond);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT"
  std::string base() const;
  // Every request head received so far, in arrival order. Thread-safe.
  std::vector<std::string> heads();

 private:
  void Serve();

  Respond respond_;
  LoopbackPort listener_{16};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards heads_
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A response that writes exactly these bytes, whatever was asked.
ScriptedPeer::Respond Answer(std::string bytes);

}  // namespace hostprobe::support

// Test support: a Redis stand-in on an ephemeral 127.0.0.1 port. It reads the commands a client
// sends (RESP arrays of bulk strings) and answers each as the test scripts: any bytes, late, cut
// short, or not at all; it can also drop its connection and refuse new ones for a while.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace hostprobe::support {

// What the peer does with one command.
struct RespReply {
  RespReply() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a reply of bytes alone reads best as those bytes.
  RespReply(std::string now, bool hold_then = false, std::string then = {}, std::size_t stream = 0)
      : bytes(std::move(now)), hold(hold_then), later(std::move(then)), stream_bytes(stream) {}

  std::string bytes;             // written at once, as they are (may be empty, or not RESP at all)
  bool hold = false;             // then wait for RespPeer::Release
  std::string later;             // then these
  std::size_t stream_bytes = 0;  // then this many bytes ('x'), for as long as the client reads
};

class RespPeer {
 public:
  using Script = std::function<RespReply(const std::vector<std::string>& command)>;

  // Serves connections one after another on its own thread until destroyed. `script` runs there.
  explicit RespPeer(Script script);
  ~RespPeer();
  RespPeer(const RespPeer&) = delete;
  RespPeer& operator=(const RespPeer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "redis://127.0.0.1:PORT"
  std::string url() const;

  // Refusing: the open connection is closed and each new one is closed as soon as it is accepted.
  void SetRefusing(bool refusing);
  // Lets a held reply be written.
  void Release();
  // Connections accepted and served so far, and those refused.
  int served() const { return served_.load(); }
  int refused() const { return refused_.load(); }
  // The first word of every command received so far ("AUTH", "EVALSHA", ...). Thread-safe.
  std::vector<std::string> commands();

 private:
  void Serve();
  void ServeOne(int fd);
  bool Write(int fd, const RespReply& reply);
  bool WaitForRelease();

  Script script_;
  LoopbackPort listener_{16};
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> served_{0};
  std::atomic<int> refused_{0};
  std::mutex mutex_;  // guards commands_ and released_
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// Answers the setup a client sends after connecting (AUTH, SELECT, SCRIPT, PING) as Redis does,
// and hands every other command to `rest`.
RespPeer::Script AnswerSetup(RespPeer::Script rest);

// A count reply of the rate limit's script: the two integers hits and milliseconds left.
std::string CountReply(long long hits, long long ttl_ms);

}  // namespace hostprobe::support

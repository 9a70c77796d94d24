// A connection's TLS session over its non-blocking socket. OpenSSL reads and writes the descriptor
// itself (no copy through memory buffers, and its buffers go back while the connection is idle),
// and says when it must wait; the caller waits for that readiness and calls again. Every step
// runs on the connection's thread and costs at most one handshake's CPU.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/tls.h"

namespace hostprobe::server {

class TlsContext {
 public:
  TlsContext(SSL_CTX* ctx, std::chrono::system_clock::time_point not_after) : ctx_(ctx), not_after_(not_after) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  std::chrono::system_clock::time_point not_after() const { return not_after_; }

 private:
  SSL_CTX* ctx_;
  const std::chrono::system_clock::time_point not_after_;
};

// What a session's BIO reads and writes: the descriptor, after any bytes fed to it.
struct TlsSessionSocket {
  int fd = -1;
  const char* fed = nullptr;
  std::size_t fed_size = 0;
  std::string early;  // the bytes after a PROXY header, owned
};

class TlsSession {
 public:
  // What a step did, or what it waits for.
  enum class Want { kNothing, kRead, kWrite, kEnd, kFailure };
  struct Step {
    Want want = Want::kNothing;
    std::size_t bytes = 0;  // read or written (kNothing)
  };

  // A server session on `fd` with `context`'s pair (the session holds its own reference). Bytes
  // already taken off the socket (those after a PROXY header) are read first.
  TlsSession(const TlsContext& context, int fd, std::string_view already_read);
  ~TlsSession() { SSL_free(ssl_); }

  // Bytes the caller read off the socket itself (an idle connection's wake-up read), for the
  // session to read before the socket. Not copied: they must stay until HasPending() is false.
  void Feed(const char* data, std::size_t size) {
    socket_.fed = data;
    socket_.fed_size = size;
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // False when OpenSSL could not make the session (out of memory).
  bool ok() const { return ssl_ != nullptr; }
  Step Handshake();
  // kEnd: the peer closed (with or without close_notify).
  Step Read(void* data, std::size_t size);
  Step Write(const void* data, std::size_t size);
  // True when the session holds bytes read off the socket and not yet returned by Read().
  bool HasPending() const { return socket_.fed_size > 0 || SSL_has_pending(ssl_) == 1; }
  // Sends close_notify without waiting for the peer's; nothing after a failure.
  void Close();

 private:
  Step Outcome(int ret);

  TlsSessionSocket socket_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// Runs the handshake to its end by `due`; false when it failed, the peer left or `due` passed.
boost::asio::awaitable<bool> HandshakeBy(boost::asio::ip::tcp::socket& socket, TlsSession& tls,
                                         std::chrono::steady_clock::time_point due,
                                         std::optional<boost::asio::steady_timer>& timer);

}  // namespace hostprobe::server

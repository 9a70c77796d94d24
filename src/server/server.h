// The HTTP/1.1 server: an IPv4 or IPv6 listener, plain or TLS, served by one thread per core, each serving the
// connections it accepted start to finish (listener.h: accepting and the caps; connection.h: a
// connection's life; limits.h: the caps and deadlines), and the stage chain with route matching as
// its last element.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "server/client_address.h"
#include "server/context.h"
#include "server/idle_connections.h"
#include "server/limits.h"
#include "server/router.h"
#include "server/server_state.h"
#include "server/tls.h"

namespace hostprobe::server {

class Server {
 public:
  explicit Server(ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Appends a stage; stages run in the order added, for every method and path.
  void Use(Handler stage);
  // Registers a route (see Router::Add).
  void Add(std::string_view method, std::string path, Handler handler);

  // Binds address:port (0 picks a free port) with SO_REUSEADDR and listens; returns the bound
  // port, or the error when binding fails, worded "listen tcp ADDRESS:PORT: STEP: reason" (e.g.
  // "bind: address already in use"; an IPv6 address in brackets). The IPv6 any address takes IPv4
  // clients too, each known by its IPv4 address, never the mapped form.
  base::Result<std::uint16_t> Listen(const boost::asio::ip::address& address, std::uint16_t port);
  // Listen(0.0.0.0, port).
  base::Result<std::uint16_t> Listen(std::uint16_t port);

  // Serves on `threads` threads (the caller's included) until Stop(). Call after Listen(). Each
  // further thread has an io_context of its own that accepts from the same listener and serves
  // the connections it accepted start to finish, so that a request never changes threads and no
  // thread wakes another for it.
  void Run(unsigned threads);
  // Ends Run(): connections in progress are dropped. Thread-safe.
  void Stop();
  // Closes the listener; connections already accepted are served on. Thread-safe.
  void StopAccepting();
  // Begins a graceful stop: closes the listener, closes every idle connection (between requests, or
  // never sent a byte) unanswered, and from now on answers each request begun with "Connection:
  // close" and then closes its connection. ActiveConnections() falls to 0 once every request begun
  // is answered. Thread-safe.
  void Drain();

  // How client addresses are learnt (PROXY protocol, X-Forwarded-For). Call before Listen().
  void SetClientAddressPolicy(ClientAddressPolicy policy) { state_.client_policy = std::move(policy); }
  // Speaks TLS with the pair `tls` holds at each accept (HTTP/1.1 inside). Before Listen().
  void SetTls(std::shared_ptr<TlsCredentials> tls) { state_.tls = std::move(tls); }
  // Runs `hook` on each request's head before its body is read (see head_hook.h). Before Listen().
  void SetHeadHook(HeadHook hook) { state_.head_hook = std::move(hook); }
  // The context of the thread that calls Run(), for work that must share the server's threads.
  boost::asio::io_context& io_context() { return io_; }

  std::size_t ActiveConnections() const { return state_.active.load(std::memory_order_relaxed); }
  // Accepts that failed for lack of descriptors (each followed by a short back-off), for monitoring.
  std::size_t AcceptFailures() const { return state_.accept_failures.load(std::memory_order_relaxed); }
  // Requests read and not yet fully answered.
  std::size_t RequestsInFlight() const { return state_.in_flight.load(std::memory_order_relaxed); }
  // Connections that hold a slot with nothing begun: never sent a byte, or idle between requests.
  std::size_t IdleCount() const { return state_.idle.load(std::memory_order_relaxed); }
  // Request body bytes kept in memory now, and the most ever kept at once.
  std::size_t BodyBytesHeld() const { return state_.body_bytes_held.load(std::memory_order_relaxed); }
  std::size_t BodyBytesPeak() const { return state_.body_bytes_peak.load(std::memory_order_relaxed); }

 private:
  // A further serving thread's own context and its acceptor on the shared listener.
  struct Worker {
    explicit Worker(ServerState& state) : idle(io, state) {}
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    IdleConnections idle;  // after io: see IdleConnections
  };
  // A worker on a duplicate of the listening socket; none when no descriptor or memory is left.
  std::unique_ptr<Worker> MakeWorker();

  // Declared before io_: connection coroutines still pending when io_ is destroyed release their
  // counts on the way out, and still point into the chain and the router.
  ServerState state_;
  std::size_t stage_count_ = 0;
  Router router_;
  boost::asio::io_context io_;
  IdleConnections idle_;  // io_'s; after it (see IdleConnections)
  // Made by Run() under workers_mutex_ and never changed after; destroyed before io_, after their
  // connections' chain and router are no longer needed.
  std::mutex workers_mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool accepting_ = true;  // guarded by workers_mutex_: false once StopAccepting() or Stop() ran
  bool stopped_ = false;   // guarded by workers_mutex_
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace hostprobe::server

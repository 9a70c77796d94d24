// The HTTP/1.1 server: an IPv4 listener, one coroutine per connection serving its requests one
// after another (keep-alive without an idle time-out, pipelining tolerated), the request limits,
// the caps on connections, the deadlines for reading a request and writing its answer, the stage
// chain with route matching as its last element, the answers the server gives itself, and the
// client address behind trusted balancers (see client_address.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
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
#include "net/fd_gate.h"
#include "server/client_limits.h"
#include "server/client_address.h"
#include "server/context.h"
#include "server/router.h"

namespace hostprobe::server {

inline constexpr std::size_t kMaxConnections = 262144;

// What one client can hold of the server. The deadlines are the service's own constants; tests
// shorten them.
struct ServerLimits {
  // Connections served at once; one more gets the fixed 503 refusal.
  std::size_t max_connections = kMaxConnections;
  // Connections one client address may hold at once; one more is closed at once, unanswered. With
  // `descriptors` set, never more than half of the connections the gate admits, so that a client
  // cannot take them all whatever the setting says.
  std::size_t max_conns_per_client = std::numeric_limits<std::size_t>::max();
  // From the first byte of a request to its last (head and body); past it the request gets 408
  // "Request Timeout" and the connection closes. An idle connection between requests has no deadline.
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(60);
  // For writing one answer; past it the answer is dropped and the connection closed.
  std::chrono::steady_clock::duration write_deadline = std::chrono::seconds(60);
  // When set, every accepted connection holds one of its slots, and one that finds none gets the
  // 503 refusal, so that accepted connections never take the descriptors probes need (nor the
  // reverse). Must outlive the server.
  net::DescriptorGate* descriptors = nullptr;
};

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
  // "bind: address already in use").
  base::Result<std::uint16_t> Listen(const boost::asio::ip::address_v4& address, std::uint16_t port);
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

  // How client addresses are learnt (PROXY protocol, X-Forwarded-For). Call before Listen().
  void SetClientAddressPolicy(ClientAddressPolicy policy) { client_policy_ = std::move(policy); }
  // The context of the thread that calls Run(), for work that must share the server's threads.
  boost::asio::io_context& io_context() { return io_; }

  std::size_t ActiveConnections() const { return active_.load(std::memory_order_relaxed); }
  // Accepts that failed for lack of descriptors (each followed by a short back-off), for monitoring.
  std::size_t AcceptFailures() const { return accept_failures_.load(std::memory_order_relaxed); }
  // Requests read and not yet fully answered.
  std::size_t RequestsInFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  struct Connection;

  // A further serving thread's own context and its acceptor on the shared listener.
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
  };

  boost::asio::awaitable<void> AcceptLoop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor);
  // Serves one connection's requests one after another until it closes, on io (the context its
  // socket belongs to); `held` are its places under the caps, given back before its socket closes.
  struct Held;
  void Serve(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, std::string peer, Held held);
  // Reads and answers requests while bytes of one are buffered; `woken` is how the idle wait
  // before it ended (an error ends the connection).
  boost::asio::awaitable<void> Converse(std::unique_ptr<Connection> conn, boost::system::error_code woken);
  // Waits, without a coroutine, for the first bytes of conn's next request.
  void AwaitNextRequest(std::unique_ptr<Connection> conn);
  // Sends the fixed 503 refusal, unless so many are under way that the reserve of descriptors
  // would run out: then the connection is closed unanswered.
  void Refuse(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket);
  // Answers the request conn has just read; false when the connection is over after it.
  boost::asio::awaitable<bool> Respond(Connection& conn);
  boost::asio::awaitable<base::Status> RunChain(Context& c);

  // Declared before io_: connection coroutines still pending when io_ is destroyed release their
  // count on the way out.
  ServerLimits limits_;
  ClientLimits clients_;
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> refusing_{0};
  std::atomic<std::size_t> accept_failures_{0};
  std::atomic<std::size_t> in_flight_{0};
  ClientAddressPolicy client_policy_;
  std::vector<Handler> chain_;  // the stages, then route matching
  std::size_t stage_count_ = 0;
  Router router_;
  boost::asio::io_context io_;
  // Made by Run() under workers_mutex_ and never changed after; destroyed before io_, after their
  // connections' chain and router are no longer needed.
  std::mutex workers_mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool accepting_ = true;  // guarded by workers_mutex_: false once StopAccepting() or Stop() ran
  bool stopped_ = false;   // guarded by workers_mutex_
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace hostprobe::server

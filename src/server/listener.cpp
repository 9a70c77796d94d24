#include "server/listener.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/answer.h"
#include "server/connection.h"
#include "server/lingering_close.h"

namespace hostprobe::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Refusals under way at once, each holding a descriptor of the reserve for up to a second.
constexpr std::size_t kMostRefusing = 256;
// Idle connections one accept may close to bring the server back under its crowded mark.
constexpr std::size_t kMostShedPerAccept = 32;

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

asio::awaitable<void> RefuseConnection(tcp::socket socket, std::atomic<std::size_t>& refusing) {
  std::string answer = ConnectionLimitAnswer();
  // A few hundred bytes always fit the socket's send buffer: the write never waits on the client.
  co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
  co_await LingeringClose(socket);
  refusing.fetch_sub(1, std::memory_order_relaxed);
}

// Sends the fixed 503 refusal, unless so many are under way that the reserve of descriptors would
// run out: then the connection is closed unanswered.
void Refuse(asio::io_context& io, tcp::socket socket, std::atomic<std::size_t>& refusing) {
  if (refusing.fetch_add(1, std::memory_order_relaxed) >= kMostRefusing) {
    refusing.fetch_sub(1, std::memory_order_relaxed);
    return;  // the socket closes here
  }
  asio::co_spawn(io, RefuseConnection(std::move(socket), refusing), asio::detached);
}

// The places a connection from `endpoint` needs, or none (the socket is then closed or refused).
std::optional<Places> Admit(asio::io_context& io, tcp::socket& socket, const tcp::endpoint& endpoint,
                            const std::string& peer, ServerState& state, IdleConnections& idle) {
  std::optional<ClientLimits::Slot> client;
  std::optional<ActiveCount> unnamed;
  // A trusted balancer carries many clients on its connections: the cap is theirs, not its.
  if (!state.client_policy.trusted.Contains(endpoint.address())) {
    client = state.clients.TryAcquire(peer);
    // One address holding its whole share gets nothing more, not even an answer: answering would
    // cost the descriptors and time its flood is after. When crowded, its share is small, so that
    // the room left goes to clients that hold few.
    if (!client) return std::nullopt;
    if (state.Crowded() && state.clients.Open(peer) > kCrowdedShare) return std::nullopt;
  } else if (state.client_policy.proxy_protocol) {
    // Until its header names a client, nobody's cap holds it: only this share does.
    std::optional<ActiveCount> taken = ActiveCount::TryTake(state.unnamed, state.most_unnamed);
    if (!taken) return std::nullopt;
    unnamed.emplace(std::move(*taken));
  }
  // As nginx does when short of connections: the oldest connections that hold a slot for nothing
  // make room, silent ones before idle keep-alive ones. This thread's own, which need no lock and
  // no other thread's help; accepts are spread over the threads, and so are the idle connections.
  std::size_t shed = 0;
  while (shed < kMostShedPerAccept && state.Crowded() && idle.ShedOldest()) ++shed;
  // A TLS client could not read the refusal in clear: it sees its handshake fail instead.
  const auto refuse = [&] {
    if (!state.tls) Refuse(io, std::move(socket), state.refusing);
  };
  std::optional<ActiveCount> connection = ActiveCount::TryTake(state.active, state.limits.max_connections);
  if (!connection) {
    refuse();
    return std::nullopt;
  }
  std::optional<net::DescriptorGate::Permit> descriptor;
  if (state.limits.descriptors != nullptr) {
    descriptor = state.limits.descriptors->TryAcquireAccepted();
    if (!descriptor) {
      refuse();
      return std::nullopt;
    }
  }
  return Places{std::move(client), std::move(unnamed), std::move(connection), std::move(descriptor)};
}

}  // namespace

asio::awaitable<void> AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state,
                                 IdleConnections& idle) {
  asio::steady_timer backoff(io);
  for (;;) {
    // The peer's address comes with the accept itself, not from a getpeername after it.
    tcp::endpoint endpoint;
    auto [ec, socket] = co_await acceptor.async_accept(endpoint, kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (OutOfDescriptors(ec)) {
        state.accept_failures.fetch_add(1, std::memory_order_relaxed);
        // Retrying at once would spin on the same failure until a descriptor comes free.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kUseTuple);
      }
      continue;
    }
    // A dual-stack listener's IPv4 client is known by its IPv4 address, as on an IPv4 listener.
    const asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    }
    std::string peer = endpoint.address().to_string();
    std::optional<Places> places = Admit(io, socket, endpoint, peer, state, idle);
    if (places) ServeConnection(io, std::move(socket), std::move(peer), std::move(*places), state, idle);
  }
}

}  // namespace hostprobe::server

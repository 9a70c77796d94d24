// One accepted connection's life, from its first byte to its close: the PROXY header when one is
// due, then its requests read and answered one after another, idle in between.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/fd_gate.h"
#include "server/active_count.h"
#include "server/client_limits.h"
#include "server/idle_connections.h"
#include "server/server_state.h"

namespace hostprobe::server {

// A connection's places under the caps, in the order they are taken. Given back before its socket
// closes, so that a client that sees the close and connects again is not refused for a connection
// already gone.
struct Places {
  // For a trusted balancer's connection: none, or that of the client it names (PROXY protocol).
  std::optional<ClientLimits::Slot> client;
  // For a trusted balancer's connection while its PROXY header is still due.
  std::optional<ActiveCount> unnamed;
  std::optional<ActiveCount> connection;  // among the connections served at once
  std::optional<net::DescriptorGate::Permit> descriptor;

  // Gives every place back at once.
  void Release() {
    unnamed.reset();
    client.reset();
    connection.reset();
    descriptor.reset();
  }
};

// Serves the connection on `io` (the context its socket belongs to) until it closes, and returns at
// once: the connection lives in its own coroutine while a request is under way and in a plain read
// while idle, on one of `idle`'s lists (the lists of io's thread). `peer` is the TCP peer's address
// in text form. `state` must outlive io's run. A connection that has sent nothing by the first-byte
// deadline, or that is idle when the server sheds or drains, is closed unanswered.
void ServeConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, std::string peer, Places places,
                     ServerState& state, IdleConnections& idle);

}  // namespace hostprobe::server

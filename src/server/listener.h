// Accepting connections: a serving thread's accept loop and the caps a new connection must pass
// (per client, connections at once, descriptors), with the fixed refusal for those past them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/idle_connections.h"
#include "server/server_state.h"

namespace hostprobe::server {

// Accepts from `acceptor` until it is closed, and serves each connection that passes the caps on
// `io` (the acceptor's context), its idle ones on `idle` (io's lists). A client address at its cap,
// or holding its share while the server is crowded, is closed unanswered, as is a trusted
// balancer's connection beyond the share of slots whose PROXY header is still due. While crowded,
// each connection admitted first closes the oldest idle connection of this thread (limits.h). A
// connection past the connection or descriptor cap gets the fixed 503 refusal (or, with too many
// refusals under way, is closed unanswered). An accept that finds no descriptor is counted and
// retried after a short back-off.
boost::asio::awaitable<void> AcceptLoop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                                        ServerState& state, IdleConnections& idle);

}  // namespace hostprobe::server

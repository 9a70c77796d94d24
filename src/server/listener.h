// Accepting connections: a serving thread's accept loop and the caps a new connection must pass
// (per client, connections at once, descriptors), with the fixed refusal for those past them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server_state.h"

namespace hostprobe::server {

// Accepts from `acceptor` until it is closed, and serves each connection that passes the caps on
// `io` (the acceptor's context). A client address at its cap is closed unanswered; a connection past
// the connection or descriptor cap gets the fixed 503 refusal (or, with too many refusals under
// way, is closed unanswered). An accept that finds no descriptor is counted and retried after a
// short back-off.
boost::asio::awaitable<void> AcceptLoop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                                        ServerState& state);

}  // namespace hostprobe::server

// Closing a connection whose peer may still be sending, without letting its unread bytes turn the
// close into a reset that destroys the answer (RFC 9112 section 9.6).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace hostprobe::server {

// Stops sending, reads and drops what the peer still sends for up to a second (at most 4 MiB),
// then closes `socket`. Never fails: the socket is closed on return whatever happened.
boost::asio::awaitable<void> LingeringClose(boost::asio::ip::tcp::socket& socket);

}  // namespace hostprobe::server

// Reads and writes on a non-blocking socket that try the system call first and wait only when the
// socket is not ready: then, and only then, a timer is made and armed. Most requests arrive whole
// and most answers fit the socket at once, so most pay for no timer and no wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hostprobe::server {

class TlsSession;

struct ReadOutcome {
  boost::system::error_code ec;  // eof when the peer ended its stream
  std::size_t bytes = 0;
  bool late = false;  // `due` passed first; the read was cancelled and nothing was read
};

// Reads what is there, up to the size of `space`, waiting until `due` when nothing is. `timer` is
// made (on the socket's executor) for the first wait and re-armed for each one after.
boost::asio::awaitable<ReadOutcome> ReadSomeBy(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer space,
                                               std::chrono::steady_clock::time_point due,
                                               std::optional<boost::asio::steady_timer>& timer);

// Writes all of `bytes` within `limit`; false when the connection is over: the peer went away, or
// did not take the bytes in time (the socket is then closed, and the rest of the bytes dropped).
boost::asio::awaitable<bool> WriteWithin(boost::asio::ip::tcp::socket& socket, std::string_view bytes,
                                         std::chrono::steady_clock::duration limit,
                                         std::optional<boost::asio::steady_timer>& timer);

// The same over a TLS session on `socket`: its reads and writes first, a wait for what it needs
// (either readiness: a read may have to write, and a write read) only when it cannot go on.
boost::asio::awaitable<ReadOutcome> ReadSomeBy(boost::asio::ip::tcp::socket& socket, TlsSession& tls,
                                               boost::asio::mutable_buffer space,
                                               std::chrono::steady_clock::time_point due,
                                               std::optional<boost::asio::steady_timer>& timer);
boost::asio::awaitable<bool> WriteWithin(boost::asio::ip::tcp::socket& socket, TlsSession& tls, std::string_view bytes,
                                         std::chrono::steady_clock::duration limit,
                                         std::optional<boost::asio::steady_timer>& timer);

enum class Readiness { kReady, kLate, kFailed };
// Waits until the socket can be read (`read`) or written by `due`.
boost::asio::awaitable<Readiness> ReadyBy(boost::asio::ip::tcp::socket& socket, bool read,
                                          std::chrono::steady_clock::time_point due,
                                          std::optional<boost::asio::steady_timer>& timer);

}  // namespace hostprobe::server

// One outbound connection of the client: the socket, its TLS session when there is one, and the
// descriptor permit it holds for as long as it lives, busy or idle.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/fd_gate.h"

namespace hostprobe::http_client {

// Asio stream operations are not thread-safe, so only one exchange at a time uses a connection;
// between exchanges it waits in the idle pool. Members are destroyed bottom-up: the TLS session
// goes before the socket it runs on, and the socket closes before the permit is given back.
struct Connection {
  // Takes a connected socket; the connection belongs to the execution context of its executor.
  Connection(net::DescriptorGate::Permit p, boost::asio::ip::tcp::socket s)
      : permit(std::move(p)),
        context(&boost::asio::query(s.get_executor(), boost::asio::execution::context)),
        socket(std::move(s)) {}

  // Closes the socket at once; the object stays valid for whoever still holds it.
  void Close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  net::DescriptorGate::Permit permit;
  boost::asio::execution_context* context;  // whose reactor the socket is registered with
  boost::asio::ip::tcp::socket socket;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  std::vector<std::string> leaf_names;  // the server certificate's names, for a mismatch message
  boost::asio::ip::tcp::endpoint remote;  // where the socket is connected, for a trace of a reuse
};

}  // namespace hostprobe::http_client

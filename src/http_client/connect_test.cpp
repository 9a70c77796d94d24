#include "http_client/connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http_client/connection.h"
#include "net/fd_gate.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Connected = base::Result<std::shared_ptr<Connection>>;

// Loopback ports for the outcomes of a connection attempt, set up with blocking calls on their own
// io_context before the attempt runs.
class Ports {
 public:
  // Bound and not listening: connections are refused, and no one else takes the port meanwhile.
  std::string Refusing() { return Open(refusing_, std::nullopt); }

  // Listening with backlog 0 behind one connection that nobody accepts: the queue is full, and
  // Linux then drops further SYNs instead of answering them, like a target that never answers.
  std::string Silent() {
    const std::string port = Open(silent_, 0);
    filler_.connect(silent_.local_endpoint());
    return port;
  }

  std::string Listening() { return Open(listening_, 16); }

 private:
  static std::string Open(tcp::acceptor& acceptor, std::optional<int> backlog) {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    if (backlog) acceptor.listen(*backlog);
    return std::to_string(acceptor.local_endpoint().port());
  }

  asio::io_context io_;
  tcp::acceptor refusing_{io_};
  tcp::acceptor silent_{io_};
  tcp::acceptor listening_{io_};
  tcp::socket filler_{io_};
};

Connected ConnectOn(asio::io_context& io, std::string host, std::string port,
                    std::chrono::steady_clock::duration limit = kDialLimit) {
  std::optional<Connected> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await Connect(host, port, limit)); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(Connect, FailuresNameThePortAsWritten) {
  Ports ports;
  const std::string closed = ports.Refusing();
  struct Case {
    std::string host;
    std::string port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", closed, "dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
      {"127.0.0.1", "00" + closed, "dial tcp 127.0.0.1:00" + closed + ": connect: connection refused"},
      {"127.0.0.1", "65536", "dial tcp: address 65536: invalid port"},
      {"127.0.0.1", "", "dial tcp: address : invalid port"},
      {"nosuch.invalid", "80", "dial tcp: lookup nosuch.invalid: no such host"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto connected = ConnectOn(io, c.host, c.port);
    ASSERT_FALSE(connected.ok()) << c.host << ":" << c.port;
    EXPECT_EQ(connected.error().Text(), c.want);
  }
}

// The limit covers the connection attempts too: a target that drops every SYN fails at the limit
// with the dialler's timeout, instead of waiting out the system's SYN retries.
TEST(Connect, SilentTargetTimesOutAtTheLimit) {
  Ports ports;
  const std::string silent = ports.Silent();
  asio::io_context io;
  auto connected = ConnectOn(io, "127.0.0.1", silent, std::chrono::milliseconds(200));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().Text(), "dial tcp 127.0.0.1:" + silent + ": i/o timeout");
}

// A name goes through the shared lookup (localhost is in every hosts file, which may answer it at
// once, before any wait has begun) and the connection holds a descriptor permit while it lives.
TEST(Connect, NameIsLookedUpAndTheConnectionHoldsAPermit) {
  Ports ports;
  const std::string target = ports.Listening();
  net::DescriptorGate& gate = net::DescriptorGate::Shared();
  const std::size_t before = gate.InUse();
  asio::io_context io;
  auto connected = ConnectOn(io, "localhost", target);
  ASSERT_TRUE(connected.ok()) << connected.error().Text();
  std::shared_ptr<Connection> conn = std::move(*connected);
  boost::system::error_code ec;
  EXPECT_EQ(std::to_string(conn->socket.remote_endpoint(ec).port()), target);
  EXPECT_EQ(gate.InUse(), before + 1);
  conn.reset();
  EXPECT_EQ(gate.InUse(), before);
}

}  // namespace
}  // namespace hostprobe::http_client

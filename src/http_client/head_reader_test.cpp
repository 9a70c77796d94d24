#include "http_client/head_reader.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both ends of one loopback connection: the client end is read, the target end written.
struct Loopback {
  Loopback() {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(target);
  }

  // Reads the head; `meanwhile` runs once the read is under way.
  HeadOutcome Read(const bool& timed_out, const std::function<void()>& meanwhile = [] {}) {
    std::optional<HeadOutcome> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await ReadHead(client, timed_out)); }, asio::detached);
    asio::post(io, meanwhile);
    io.run();
    return std::move(*out);
  }

  asio::io_context io;
  tcp::socket client{io};
  tcp::socket target{io};
};

enum class End { kOpen, kClose, kReset };

TEST(ReadHead, OutcomeOfWhatTheTargetSends) {
  struct Case {
    std::string bytes;
    End end;
    int status;         // 0: no head
    std::string error;  // when there is no head
    bool nothing_received;
    bool surplus;
  };
  const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", End::kOpen, 204, "", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", End::kOpen, 200, "", false, true},
      {hint + hint + hint + hint + hint + "HTTP/1.1 200 OK\r\n\r\n", End::kOpen, 200, "", false, false},
      {hint + hint + hint + hint + hint + hint + "HTTP/1.1 200 OK\r\n\r\n", End::kOpen, 0,
       "net/http: too many 1xx informational responses", false, false},
      // Only a connection that ended before any byte may be tried again.
      {"", End::kClose, 0, "EOF", true, false},
      {"", End::kReset, 0, "read tcp: connection reset by peer", true, false},
      {hint, End::kClose, 0, "EOF", false, false},
      {"HTTP/1.1 200 OK\r\n", End::kClose, 0, "unexpected EOF", false, false},
      {"HTTP/1.1 200", End::kClose, 0, "unexpected EOF", false, false},
      {"HTTP/1.1 20", End::kClose, 0, R"(malformed HTTP status code "20")", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", End::kOpen, 0,
       R"(http: message cannot contain multiple Content-Length headers; got ["1" "2"])", false, false},
  };
  for (const auto& c : cases) {
    Loopback pair;
    asio::write(pair.target, asio::buffer(c.bytes));
    if (c.end == End::kReset) {
      const linger abort{1, 0};
      ::setsockopt(pair.target.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (c.end != End::kOpen) pair.target.close();
    const bool timed_out = false;
    const HeadOutcome got = pair.Read(timed_out);
    if (c.status != 0) {
      ASSERT_TRUE(got.head.has_value()) << c.bytes << got.error;
      EXPECT_EQ(got.head->status_code, c.status) << c.bytes;
    } else {
      EXPECT_FALSE(got.head.has_value()) << c.bytes;
      EXPECT_EQ(got.error, c.error) << c.bytes;
    }
    EXPECT_EQ(got.nothing_received, c.nothing_received) << c.bytes;
    EXPECT_EQ(got.surplus, c.surplus) << c.bytes;
  }
}

// The header timer sets the flag and cancels the read: the failure is the timeout, never the
// aborted read, and an exchange that timed out is not one to try again.
TEST(ReadHead, ReadCancelledUnderTheFlagIsATimeout) {
  for (const std::string sent : {"", "HTTP/1.1 200 OK\r\n"}) {
    Loopback pair;
    if (!sent.empty()) asio::write(pair.target, asio::buffer(sent));
    bool timed_out = false;
    const HeadOutcome got = pair.Read(timed_out, [&] {
      timed_out = true;
      pair.client.cancel();
    });
    EXPECT_FALSE(got.head.has_value()) << sent;
    EXPECT_EQ(got.error, "net/http: timeout awaiting response headers") << sent;
    EXPECT_FALSE(got.nothing_received) << sent;
  }
}

TEST(Reusable, OnlyAWholeMessageOnAPersistentConnection) {
  struct Case {
    std::string head;
    bool surplus;
    bool reusable;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", false, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.1 204 No Content\r\nConnection: keep-alive,\tCLOSE \r\n\r\n", false, false},
      {"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false, false},
      {"HTTP/1.1 204 No Content\r\nConnection: closed\r\n\r\n", false, true},
      {"HTTP/1.0 204 No Content\r\n\r\n", false, false},
      {"HTTP/1.0 204 No Content\r\nConnection: Keep-Alive\r\n\r\n", false, true},
  };
  for (const auto& c : cases) {
    auto head = http::ParseResponseHead(c.head);
    ASSERT_TRUE(head.ok()) << c.head;
    HeadOutcome outcome{std::move(*head), {}};
    outcome.surplus = c.surplus;
    EXPECT_EQ(Reusable(outcome), c.reusable) << c.head << " surplus " << c.surplus;
  }
}

}  // namespace
}  // namespace hostprobe::http_client

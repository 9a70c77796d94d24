#include "http_client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/sole_runner.h"
#include "support/loopback.h"
#include "support/raw_http.h"
#include "support/run_to_end.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;

// Waits until the peer closes: a target that never answers.
void HoldUntilClosed(int fd) {
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

using Target = support::ScriptedPeer;
using support::Answer;
using support::ClosedPort;
using support::SendAll;

base::Result<Response> Send(Client& client, Request request) {
  return support::RunToEnd(client.Do(std::move(request)));
}

base::Result<Response> Get(Client& client, const std::string& url) {
  auto request = NewRequest(url);
  if (!request.ok()) return std::move(request).error();
  return Send(client, std::move(*request));
}

TEST(HttpClient, WritesTheRequestHeadExactly) {
  Target target(Answer("HTTP/1.1 204 No Content\r\n\r\n"));
  HttpClient client;
  const std::string authority = "127.0.0.1:" + std::to_string(target.port());
  auto request = NewRequest("http://u:p%40w@" + authority + "/a%20b/c?x=1&y=a b#frag");
  ASSERT_TRUE(request.ok());
  request->SetHeader("User-Agent", "pelora fetcher/v1.0");
  auto response = Send(client, std::move(*request));
  ASSERT_TRUE(response.ok()) << response.error().Text();
  ASSERT_EQ(target.heads().size(), 1u);
  // Credentials from the user information, decoded (RFC 7617): "u:p@w".
  EXPECT_EQ(target.heads()[0], "GET /a%20b/c?x=1&y=a b HTTP/1.1\r\nHost: " + authority +
                                   "\r\nUser-Agent: pelora fetcher/v1.0\r\nAuthorization: Basic dTpwQHc=\r\n"
                                   "Accept-Encoding: gzip\r\n\r\n");
}

TEST(HttpClient, CredentialsFromTheUrlNeverReplaceTheCallersOwn) {
  Target target(Answer("HTTP/1.1 200 OK\r\n\r\n"));
  HttpClient client;
  auto user_only = Get(client, "http://alice@127.0.0.1:" + std::to_string(target.port()) + "/");
  ASSERT_TRUE(user_only.ok());
  auto request = NewRequest("http://alice:pw@127.0.0.1:" + std::to_string(target.port()) + "/");
  ASSERT_TRUE(request.ok());
  request->SetHeader("Authorization", BasicAuth("bob", "secret"));
  ASSERT_TRUE(Send(client, std::move(*request)).ok());
  const auto heads = target.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("\r\nAuthorization: Basic YWxpY2U6\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("\r\nAuthorization: Basic Ym9iOnNlY3JldA==\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[1].find("YWxpY2U6cHc="), std::string::npos) << heads[1];
}

TEST(HttpClient, StatusTextIsAsSent) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "200 OK"},
      {"HTTP/1.1 200\r\n\r\n", "200"},
      {"HTTP/1.0 418 I'm a teapot\r\nContent-Length: 3\r\n\r\nabc", "418 I'm a teapot"},
      // Informational answers come before the final one and are skipped.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\n\r\n",
       "201 Created"},
  };
  for (const auto& [bytes, want] : cases) {
    Target target(Answer(bytes));
    HttpClient client;
    auto response = Get(client, target.base() + "/");
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->Status, want);
    EXPECT_EQ(response->StatusCode, std::stoi(std::string(want).substr(0, 3)));
  }
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  Target target(Answer("HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n"));
  HttpClient client;
  auto response = Get(client, target.base() + "/start");
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 302);
  EXPECT_EQ(response->Header("location"), "/next");
  EXPECT_EQ(response->request_url.String(), target.base() + "/start");
  EXPECT_EQ(target.heads().size(), 1u);
}

TEST(HttpClient, UnparsableLocationFailsOnlyForFollowableStatuses) {
  for (const int code : {301, 302, 303, 307, 308, 300, 304}) {
    Target target(Answer("HTTP/1.1 " + std::to_string(code) + " X\r\nLocation: /a%zz\r\n\r\n"));
    HttpClient client;
    auto response = Get(client, target.base() + "/");
    if (code == 300 || code == 304) {
      EXPECT_TRUE(response.ok()) << code;
      continue;
    }
    ASSERT_FALSE(response.ok()) << code;
    EXPECT_EQ(response.error().Text(), "Get \"" + target.base() +
                                           "/\": failed to parse Location header \"/a%zz\": parse \"/a%zz\": "
                                           "invalid URL escape \"%zz\"");
  }
}

TEST(HttpClient, UnparsableLocationNeverShowsItsPassword) {
  Target target(Answer("HTTP/1.1 302 Found\r\nLocation: http://eve:secret@h.test/%zz\r\n\r\n"));
  HttpClient client;
  auto response = Get(client, target.base() + "/");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "Get \"" + target.base() +
                                         "/\": failed to parse Location header \"http://eve:***@h.test/%zz\": "
                                         "parse \"http://eve:***@h.test/%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(response.error().Dump().find("secret"), std::string::npos);
}

TEST(HttpClient, FailuresAreWordedWithTheMaskedUrl) {
  const int closed = ClosedPort();
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"example.com", R"(Get "example.com": unsupported protocol scheme "")"},
      {"ftp://u:secret@example.com/x", R"(Get "ftp://u:***@example.com/x": unsupported protocol scheme "ftp")"},
      {"http:///path", R"(Get "http:///path": http: no Host in request URL)"},
      {"http://u:secret@127.0.0.1:" + std::to_string(closed) + "/",
       "Get \"http://u:***@127.0.0.1:" + std::to_string(closed) + "/\": dial tcp 127.0.0.1:" +
           std::to_string(closed) + ": connect: connection refused"},
      // The port is named as written, leading zeros included.
      {"http://127.0.0.1:000" + std::to_string(closed) + "/",
       "Get \"http://127.0.0.1:000" + std::to_string(closed) + "/\": dial tcp 127.0.0.1:000" +
           std::to_string(closed) + ": connect: connection refused"},
      {"http://127.0.0.1:99999/", R"(Get "http://127.0.0.1:99999/": dial tcp: address 99999: invalid port)"},
      {"http://127.0.0.1:0065536/", R"(Get "http://127.0.0.1:0065536/": dial tcp: address 0065536: invalid port)"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto response = Get(client, c.url);
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_EQ(response.error().Text(), c.want);
    EXPECT_EQ(response.error().Dump().find("secret"), std::string::npos) << response.error().Dump();
  }
}

// RFC 3986 section 3.2.3 allows leading zeros in a port; its value decides, not its length.
TEST(HttpClient, ZeroPaddedPortIsThatPort) {
  Target target(Answer("HTTP/1.1 204 No Content\r\n\r\n"));
  HttpClient client;
  const std::string url = "http://127.0.0.1:0000" + std::to_string(target.port()) + "/padded";
  auto response = Get(client, url);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 204);
  ASSERT_EQ(target.heads().size(), 1u);
  EXPECT_EQ(target.heads()[0].substr(0, 24), "GET /padded HTTP/1.1\r\nHo");
}

TEST(HttpClient, BrokenAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "unexpected EOF"},
      {"HTTP/1.1 2000 OK\r\n", "malformed HTTP status code \"2000\""},
      {"garbage", "malformed HTTP response \"garbage\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header: missing colon: \"no colon here\""},
  };
  for (const auto& [bytes, cause] : cases) {
    Target target(Answer(bytes));
    HttpClient client;
    auto response = Get(client, target.base() + "/");
    ASSERT_FALSE(response.ok()) << bytes;
    EXPECT_EQ(response.error().Text(), "Get \"" + target.base() + "/\": " + cause);
  }
}

// RFC 9112 section 6.3: a length that cannot frame the body discards the response, read or not.
TEST(HttpClient, ContentLengthMustFrameTheBody) {
  struct Case {
    std::string head;
    std::string cause;  // empty: the response is accepted
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", R"(bad Content-Length "abc")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", R"(bad Content-Length "-1")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\n", R"(bad Content-Length "1, 1")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       R"(bad Content-Length "9223372036854775808")"},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", R"(invalid empty Content-Length "")"},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n",
       R"(http: message cannot contain multiple Content-Length headers; got ["1" "2"])"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000000009223372036854775807\r\n\r\n", ""},
      // Transfer-Encoding takes over the framing, and these statuses have no body to frame.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: abc\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: abc\r\n\r\n", ""},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: abc\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    Target target(Answer(c.head));
    HttpClient client;
    auto response = Get(client, target.base() + "/");
    if (c.cause.empty()) {
      EXPECT_TRUE(response.ok()) << c.head << response.error().Text();
    } else {
      ASSERT_FALSE(response.ok()) << c.head;
      EXPECT_EQ(response.error().Text(), "Get \"" + target.base() + "/\": " + c.cause);
    }
  }
}

TEST(HttpClient, OversizedHeadIsRefused) {
  Target target([](int fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Pad: " + std::string(8000, 'a') + "\r\n";
    for (std::size_t sent = 0; sent <= http::kMaxResponseHeadBytes; sent += line.size()) SendAll(fd, line);
  });
  HttpClient client;
  auto response = Get(client, target.base() + "/");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(),
            "Get \"" + target.base() + "/\": net/http: server response headers exceeded 1048576 bytes; aborted");
}

TEST(HttpClient, SilentTargetTimesOutAwaitingHeaders) {
  Target target([](int fd, const std::string&) { HoldUntilClosed(fd); });
  HttpClient client(ClientOptions{std::chrono::milliseconds(50), {}});
  auto response = Get(client, target.base() + "/slow");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "Get \"" + target.base() + "/slow\": net/http: timeout awaiting response headers");
  EXPECT_EQ(target.heads().size(), 1u);
}

// The request is sent at once while the socket takes it; what does not fit must still be written
// within the write timeout, and then only the write is blamed.
TEST(HttpClient, TargetThatNeverReadsTimesOutWritingTheRequest) {
  support::LoopbackPort target(1);  // queues the connection, never accepts it, never reads
  ClientOptions options;
  options.write_timeout = std::chrono::milliseconds(50);
  HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/big";
  auto request = NewRequest(url);
  ASSERT_TRUE(request.ok());
  // Far more than loopback's send and receive buffers hold together.
  request->SetHeader("X-Fill", std::string(std::size_t{32} << 20, 'a'));
  auto response = Send(client, std::move(*request));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "Get \"" + url + "\": write tcp: i/o timeout");
}

TEST(HttpClient, TargetThatNeverAnswersTheTlsHandshakeTimesOut) {
  // The target reads the client's hello as the start of a request head and never answers it.
  Target target([](int fd, const std::string&) { HoldUntilClosed(fd); });
  ClientOptions options;
  options.handshake_timeout = std::chrono::milliseconds(50);
  HttpClient client(options);
  const std::string url = "https" + target.base().substr(4) + "/tls";
  auto response = Get(client, url);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "Get \"" + url + "\": net/http: TLS handshake timeout");
}

// On a context that its thread runs alone, the exchange goes without a strand: each time limit
// must still end its own step, and an answer must still come through whole.
TEST(HttpClient, OnAContextItsThreadRunsAloneEveryTimeLimitStillEndsItsStep) {
  Target silent([](int fd, const std::string&) { HoldUntilClosed(fd); });
  Target answering(Answer("HTTP/1.1 204 No Content\r\n\r\n"));
  support::LoopbackPort never_reads(1);
  ClientOptions options;
  options.header_timeout = options.write_timeout = options.handshake_timeout = std::chrono::milliseconds(50);
  HttpClient client(options);
  struct Case {
    std::string url;
    std::size_t fill;  // bytes of an extra header, to outgrow the socket buffers
    std::string want;  // the error's text, or "" for an answer
  };
  const std::string unread = "http://127.0.0.1:" + std::to_string(never_reads.port()) + "/big";
  const Case cases[] = {
      {silent.base() + "/slow", 0, "Get \"" + silent.base() + "/slow\": net/http: timeout awaiting response headers"},
      {"https" + silent.base().substr(4) + "/tls", 0,
       "Get \"https" + silent.base().substr(4) + "/tls\": net/http: TLS handshake timeout"},
      {unread, std::size_t{32} << 20, "Get \"" + unread + "\": write tcp: i/o timeout"},
      {answering.base() + "/", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = NewRequest(c.url);
    ASSERT_TRUE(request.ok());
    if (c.fill) request->SetHeader("X-Fill", std::string(c.fill, 'a'));
    asio::io_context io{1};
    std::optional<base::Result<Response>> response;
    bool alone = false;
    // Parameters, not captures: a coroutine lambda's captures die with the lambda object.
    asio::co_spawn(
        io,
        [](HttpClient& via, Request r, bool& on_own, std::optional<base::Result<Response>>& into)
            -> asio::awaitable<void> {
          on_own = exec::RunsAlone(co_await asio::this_coro::executor);
          into.emplace(co_await via.Do(std::move(r)));
        }(client, std::move(*request), alone, response),
        asio::detached);
    {
      exec::SoleRunner sole(io);
      io.run();
    }
    ASSERT_TRUE(alone);
    ASSERT_TRUE(response.has_value());
    if (c.want.empty()) {
      ASSERT_TRUE(response->ok()) << response->error().Text();
      EXPECT_EQ((*response)->StatusCode, 204);
    } else {
      ASSERT_FALSE(response->ok());
      EXPECT_EQ(response->error().Text(), c.want);
    }
  }
}

TEST(HttpClient, BuildingARequestFailsWithTheMaskedParseError) {
  auto request = NewRequest("http://u:secret@h.test/%zz");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().Text(), R"(parse "http://u:***@h.test/%zz": invalid URL escape "%zz")");
  // "host:" is the default port (RFC 3986 section 3.2.3).
  auto empty_port = NewRequest("http://h.test:/x");
  ASSERT_TRUE(empty_port.ok());
  EXPECT_EQ(empty_port->url.host, "h.test");
}

// A loopback target that keeps connections open: each connection is served on its own thread,
// request after request, until either side closes it. `respond` answers the n-th request over
// all connections and says whether to close the connection afterwards.
class KeepAliveTarget {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  using Respond = std::function<Reply(int n)>;

  // No request is answered before `hold_until` connections have been accepted.
  explicit KeepAliveTarget(Respond respond, int hold_until = 0)
      : respond_(std::move(respond)), hold_until_(hold_until) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~KeepAliveTarget() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (const int fd : open_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  int connections() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until the client has closed at least n connections, then says how many it has.
  int WaitForClientCloses(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return client_closes_ >= n; });
    return client_closes_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      ++accepted_;
      open_.push_back(fd);
      changed_.notify_all();
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          std::lock_guard lock(mutex_);
          if (!stop_) ++client_closes_;
          changed_.notify_all();
          return;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      buf.erase(0, end + 4);
      int index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return accepted_ >= hold_until_; });
        index = requests_++;
      }
      const Reply reply = respond_(index);
      SendAll(fd, reply.bytes);
      if (reply.close) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Respond respond_;
  int hold_until_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  int accepted_ = 0;
  int requests_ = 0;
  int client_closes_ = 0;
};

KeepAliveTarget::Respond Always(std::string bytes) {
  return [bytes](int) { return KeepAliveTarget::Reply{bytes, false}; };
}

// Sends to the URLs one after another on io, as the hops of one chain are.
std::vector<base::Result<Response>> GetInTurn(asio::io_context& io, Client& client,
                                              const std::vector<std::string>& urls) {
  io.restart();
  std::vector<base::Result<Response>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& url : urls) out.push_back(co_await client.Do(*NewRequest(url)));
      },
      asio::detached);
  io.run();
  return out;
}

TEST(ConnectionPool, BodilessAnswerOnAPersistentConnectionServesTheNextRequest) {
  const std::string reused[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
  };
  for (const auto& answer : reused) {
    KeepAliveTarget target(Always(answer));
    HttpClient client;
    asio::io_context io;
    auto results = GetInTurn(io, client, {target.base() + "/a", target.base() + "/b"});
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(target.requests(), 2) << answer;
    EXPECT_EQ(target.connections(), 1) << answer;
    EXPECT_EQ(client.IdleConnections(), 1u) << answer;
  }
}

TEST(ConnectionPool, ConnectionWithABodyOrClosingIsNeverReused) {
  const std::string closed[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nConnection: keep-alive, Close\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.0 204 No Content\r\n\r\n",
      // Bytes past the head would be taken for the next answer.
      "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
  };
  for (const auto& answer : closed) {
    KeepAliveTarget target(Always(answer));
    HttpClient client;
    asio::io_context io;
    auto results = GetInTurn(io, client, {target.base() + "/a", target.base() + "/b"});
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(target.connections(), 2) << answer;
    EXPECT_EQ(client.IdleConnections(), 0u) << answer;
    EXPECT_EQ(target.WaitForClientCloses(2), 2) << answer;
  }
}

TEST(ConnectionPool, DestinationsArePooledApart) {
  KeepAliveTarget a(Always("HTTP/1.1 204 No Content\r\n\r\n"));
  KeepAliveTarget b(Always("HTTP/1.1 204 No Content\r\n\r\n"));
  HttpClient client;
  asio::io_context io;
  auto results = GetInTurn(io, client, {a.base() + "/", b.base() + "/", a.base() + "/", b.base() + "/"});
  for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(a.connections(), 1);
  EXPECT_EQ(b.connections(), 1);
  EXPECT_EQ(a.requests(), 2);
  EXPECT_EQ(b.requests(), 2);
  EXPECT_EQ(client.IdleConnections(), 2u);
}

TEST(ConnectionPool, PooledConnectionClosedByTheTargetIsReplacedOnce) {
  // Every answer promises a persistent connection and then closes it anyway.
  KeepAliveTarget target([](int) { return KeepAliveTarget::Reply{"HTTP/1.1 204 No Content\r\n\r\n", true}; });
  HttpClient client;
  asio::io_context io;
  auto results = GetInTurn(io, client, {target.base() + "/a", target.base() + "/b", target.base() + "/c"});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 204);
  }
  EXPECT_EQ(target.requests(), 3);
  EXPECT_EQ(target.connections(), 3);
}

TEST(ConnectionPool, RetryOnAFreshConnectionReportsItsOwnFailure) {
  // The first connection answers and closes; the replacement for the stale one fails too.
  KeepAliveTarget target([](int n) {
    return KeepAliveTarget::Reply{n == 0 ? "HTTP/1.1 204 No Content\r\n\r\n" : "", true};
  });
  HttpClient client;
  asio::io_context io;
  auto results = GetInTurn(io, client, {target.base() + "/a", target.base() + "/b"});
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].ok());
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error().Text(), "Get \"" + target.base() + "/b\": EOF");
  EXPECT_EQ(target.connections(), 2);
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// A traced request on a fresh connection, then one on the kept-alive one, then one to a closed
// port: the phases each ran, where each stopped, and that they add up to the caller's interval.
TEST(ExchangeTrace, PhasesOfAFreshAReusedAndAFailedRequest) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  KeepAliveTarget target(Always(head));
  HttpClient client;
  asio::io_context io;
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  ExchangeTrace traces[3];
  std::vector<base::Result<Response>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        int i = 0;
        for (const std::string& url : {target.base() + "/a", target.base() + "/b", refused}) {
          ExchangeTrace& trace = traces[i++];
          trace.want_facts = true;
          auto request = *NewRequest(url);
          request.trace = &trace;
          trace.times.start = std::chrono::steady_clock::now();
          out.push_back(co_await client.Do(std::move(request)));
          trace.times.Mark(trace.phase, std::chrono::steady_clock::now());
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(out.size(), 3u);
  using P = base::ProbePhase;
  const struct {
    bool reused;
    std::vector<P> ran;
    P stopped_in;
  } want[] = {
      {false, {P::kDns, P::kConnect, P::kWrite, P::kFirstByte, P::kHead}, P::kHead},
      {true, {P::kWrite, P::kFirstByte, P::kHead}, P::kHead},
      {false, {P::kDns, P::kConnect}, P::kConnect},
  };
  for (int i = 0; i < 3; ++i) {
    const ExchangeTrace& t = traces[i];
    EXPECT_EQ(t.reused, want[i].reused) << i;
    EXPECT_EQ(t.phase, want[i].stopped_in) << i;
    std::vector<P> ran;
    std::int64_t sum = 0;
    for (std::size_t p = 0; p < base::kProbePhases; ++p) {
      if (!t.times.Ran(static_cast<P>(p))) continue;
      ran.push_back(static_cast<P>(p));
      sum += t.times.micros[p];
    }
    EXPECT_EQ(ran, want[i].ran) << i;
    EXPECT_EQ(sum, t.times.total) << i;
    ASSERT_TRUE(t.remote.has_value()) << i;
    EXPECT_EQ(t.remote->address().to_string(), "127.0.0.1") << i;
  }
  EXPECT_EQ(traces[0].http_version, "HTTP/1.1");
  EXPECT_EQ(traces[0].head_bytes, head.size());
  EXPECT_EQ(traces[1].remote, traces[0].remote);
  ASSERT_FALSE(out[2].ok());
  ASSERT_EQ(traces[2].failed.size(), 1u);
  EXPECT_EQ(traces[2].failed[0].error, out[2].error().Text().substr(out[2].error().Text().find("dial tcp")));
  EXPECT_EQ(target.connections(), 1);
}

TEST(ConnectionPool, CloseIdleConnectionsEmptiesThePool) {
  KeepAliveTarget target(Always("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  HttpClient client;
  asio::io_context io;
  ASSERT_TRUE(GetInTurn(io, client, {target.base() + "/"})[0].ok());
  ASSERT_EQ(client.IdleConnections(), 1u);
  client.CloseIdleConnections();
  EXPECT_EQ(client.IdleConnections(), 0u);
  EXPECT_EQ(target.WaitForClientCloses(1), 1);
  ASSERT_TRUE(GetInTurn(io, client, {target.base() + "/"})[0].ok());
  EXPECT_EQ(target.connections(), 2);
}

TEST(ConnectionPool, IdleConnectionsCloseWithTheirIoContext) {
  KeepAliveTarget target(Always("HTTP/1.1 204 No Content\r\n\r\n"));
  HttpClient client;
  {
    asio::io_context io;
    ASSERT_TRUE(GetInTurn(io, client, {target.base() + "/"})[0].ok());
    ASSERT_EQ(client.IdleConnections(), 1u);
  }
  EXPECT_EQ(client.IdleConnections(), 0u);
  EXPECT_EQ(target.WaitForClientCloses(1), 1);
  asio::io_context next;
  ASSERT_TRUE(GetInTurn(next, client, {target.base() + "/"})[0].ok());
  EXPECT_EQ(target.connections(), 2);
}

TEST(ConnectionPool, AtMostTwoIdleConnectionsPerDestination) {
  // Three requests at once, each on its own connection: none is answered before all are open.
  KeepAliveTarget target(Always("HTTP/1.1 204 No Content\r\n\r\n"), 3);
  HttpClient client;
  asio::io_context io;
  int ok = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await client.Do(*NewRequest(target.base() + "/"));
          if (r.ok()) ++ok;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(target.connections(), 3);
  EXPECT_EQ(client.IdleConnections(), 2u);
  EXPECT_EQ(target.WaitForClientCloses(1), 1);
}

TEST(ConnectionPool, ConcurrentRequestsAndClosesFromManyThreads) {
  KeepAliveTarget target(Always("HTTP/1.1 204 No Content\r\n\r\n"));
  HttpClient client;
  asio::io_context io;
  constexpr int kRequests = 40;
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int j = 0; j < 3; ++j) {
            auto r = co_await client.Do(*NewRequest(target.base() + "/"));
            if (r.ok()) ++ok;
          }
          ++done;
        },
        asio::detached);
  }
  std::thread closer([&] {
    while (done < kRequests) client.CloseIdleConnections();
  });
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
  for (auto& t : runners) t.join();
  closer.join();
  EXPECT_EQ(ok, 3 * kRequests);
  EXPECT_EQ(target.requests(), 3 * kRequests);
  EXPECT_LE(client.IdleConnections(), 2u);
}

TEST(HttpClient, SharedClientIsCreatedOnce) {
  std::vector<HttpClient*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &SharedClient(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&SharedClient(), seen[0]);
}

}  // namespace
}  // namespace hostprobe::http_client

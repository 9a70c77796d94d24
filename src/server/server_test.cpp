#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/raw_http.h"

namespace hostprobe::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far more than the socket buffers of both ends hold, so that its writer waits for its reader.
constexpr std::size_t kBigAnswer = 64 << 20;
using support::ReadToEnd;
using support::SendAll;

// A server on an ephemeral port, served by two threads for the life of the fixture.
class ServerTest : public ::testing::Test {
 protected:
  // Served by `threads` threads (one makes the order of accepts and of idle connections the
  // clients' own); with run false, not yet: RunNow() starts them.
  void Start(ServerLimits limits = {}, unsigned threads = 2, std::optional<ClientAddressPolicy> policy = {},
             bool run = true) {
    server_ = std::make_unique<Server>(limits);
    if (policy) server_->SetClientAddressPolicy(*policy);
    server_->Use([](Context& c) -> asio::awaitable<base::Status> {
      base::Status s = co_await c.Next();
      c.SetHeader("X-Stage", "1");
      co_return s;
    });
    server_->Add("GET", "/hello", [](Context& c) -> asio::awaitable<base::Status> {
      c.SetBody("hi");
      co_return base::Status::Ok();
    });
    server_->Add("GET", "/json", [](Context& c) -> asio::awaitable<base::Status> {
      c.SetContentType("application/json");
      c.SetBody("{}");
      co_return base::Status::Ok();
    });
    server_->Add("GET", "/empty", [](Context&) -> asio::awaitable<base::Status> { co_return base::Status::Ok(); });
    server_->Add("POST", "/echo", [](Context& c) -> asio::awaitable<base::Status> {
      c.SetStatus(201);
      c.SetHeader("X-Query", std::string(c.request().query));
      c.SetBody(c.Body());
      co_return base::Status::Ok();
    });
    server_->Add("GET", "/fail", [](Context& c) -> asio::awaitable<base::Status> {
      c.SetContentType("application/json");
      c.SetBody("discarded");
      co_return base::Error("bad thing");
    });
    server_->Add("GET", "/teapot", [](Context&) -> asio::awaitable<base::Status> {
      co_return base::Error("short and stout", 418);
    });
    server_->Add("GET", "/throw", [](Context&) -> asio::awaitable<base::Status> {
      throw std::runtime_error("thrown");
      co_return base::Status::Ok();
    });
    server_->Add("GET", "/peer", [](Context& c) -> asio::awaitable<base::Status> {
      c.SetBody(c.PeerAddress());
      co_return base::Status::Ok();
    });
    server_->Add("GET", "/big", [this](Context& c) -> asio::awaitable<base::Status> {
      big_answers_.fetch_add(1);
      c.SetBody(std::string(kBigAnswer, 'z'));
      co_return base::Status::Ok();
    });
    // Answers once the test lets it, so that its request stays begun for as long as a test needs.
    server_->Add("GET", "/hold", [this](Context& c) -> asio::awaitable<base::Status> {
      holding_.fetch_add(1);
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!release_.load()) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      c.SetBody("held");
      co_return base::Status::Ok();
    });
    auto port = server_->Listen(0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    threads_ = threads;
    if (run) RunNow();
  }
  void RunNow() {
    thread_ = std::thread([this] { server_->Run(threads_); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // From `source` (a loopback address) when given.
  int Connect(const char* source = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Sends the bytes on a new connection, ends the sending side, and returns everything the server
  // sent until it closed, with each Date value replaced by "D" once checked for its form.
  std::string Exchange(std::string_view bytes, bool end_sending = true, const char* source = nullptr) {
    int fd = Connect(source);
    SendAll(fd, bytes);
    if (end_sending) shutdown(fd, SHUT_WR);
    std::string out = ReadToEnd(fd);
    close(fd);
    return NormalizeDate(out);
  }

  static std::string NormalizeDate(const std::string& raw) {
    static const std::regex kDate(
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(raw, kDate, "Date: D\r\n");
  }

  // Before server_: a gate must outlive the connections that hold its slots.
  std::unique_ptr<net::DescriptorGate> gate_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<int> big_answers_{0};   // /big answers begun
  std::atomic<int> holding_{0};       // /hold requests begun
  std::atomic<bool> release_{false};  // lets /hold answer
  unsigned threads_ = 2;
};

// Polls `condition` every 10 ms for up to 20 s; its last value.
template <typename F>
bool WaitFor(F condition) {
  for (auto waited = 0ms; !condition() && waited < 20s; waited += 10ms) std::this_thread::sleep_for(10ms);
  return condition();
}

// Whether the server has closed `fd` without sending a byte; waits up to `limit` for it.
bool ClosedUnanswered(int fd, std::chrono::milliseconds limit = 10s) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether `fd` is still open with nothing to read (a held connection the server has not closed).
bool StillOpen(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, 0) == 0;
}

std::string Ok(std::string_view body, std::string_view extra = "", std::string_view type = "text/plain; charset=utf-8") {
  return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Stage: 1\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

std::string ReadFailure(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(ServerTest, ExactAnswers) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::string kHeadFailure = "error when reading request headers: ";
  const std::vector<Case> cases = {
      {"plain answer", "GET /hello HTTP/1.1\r\n\r\n", Ok("hi")},
      {"HEAD gets the GET's headers without the body", "HEAD /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nX-Stage: 1\r\n\r\n"},
      {"content type set by the handler", "GET /json HTTP/1.1\r\n\r\n", Ok("{}", "", "application/json")},
      {"empty body carries no content type", "GET /empty HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nX-Stage: 1\r\n\r\n"},
      {"body and query reach the handler", "POST /echo?a=b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz",
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
       "X-Query: a=b\r\nX-Stage: 1\r\n\r\nxyz"},
      {"chunked body is decoded", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
       "X-Query: \r\nX-Stage: 1\r\n\r\nabc"},
      {"error answer keeps stage headers, drops the body and type", "GET /fail HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 9\r\nX-Stage: 1\r\n\r\nbad thing"},
      {"error with its own status", "GET /teapot HTTP/1.1\r\n\r\n",
       "HTTP/1.1 418 I'm a teapot\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 15\r\nX-Stage: 1\r\n\r\nshort and stout"},
      {"an unguarded fault still ends in an answer", "GET /throw HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 6\r\n\r\nthrown"},
      {"404 through the stages", "GET /nothing?x=1 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "X-Stage: 1\r\n\r\nCannot GET /nothing"},
      {"405 with Allow before the stage's header", "DELETE /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 18\r\nAllow: GET, HEAD\r\nX-Stage: 1\r\n\r\nMethod Not Allowed"},
      {"unknown method skips the stages, connection stays", "FOO /hello HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n"
       "Invalid http method" + Ok("hi")},
      {"unknown method asking to close", "get /hello HTTP/1.1\r\nConnection: close\r\n\r\nGET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\nInvalid http method"},
      {"pipelined keep-alive requests", "GET /hello HTTP/1.1\r\n\r\nGET /json HTTP/1.1\r\n\r\n",
       Ok("hi") + Ok("{}", "", "application/json")},
      {"Connection: close ends the connection", "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\nGET /hello HTTP/1.1\r\n\r\n",
       Ok("hi", "Connection: close\r\n")},
      {"HTTP/1.0 closes by default", "GET /hello HTTP/1.0\r\n\r\nGET /hello HTTP/1.0\r\n\r\n",
       Ok("hi", "Connection: close\r\n")},
      {"HTTP/1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /hello HTTP/1.0\r\n\r\n",
       Ok("hi") + Ok("hi", "Connection: close\r\n")},
      {"malformed request line", "GET\r\n\r\n", ReadFailure(400, "Bad Request", kHeadFailure + "cannot parse request line: expected method, target and version separated by single spaces")},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       ReadFailure(431, "Request Header Fields Too Large", "Request Header Fields Too Large")},
      {"body too large by its length", "POST /echo HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       ReadFailure(413, "Request Entity Too Large", "Request Entity Too Large")},
      {"EOF inside the head", "GET /hello HTTP/1.1\r\nHo",
       ReadFailure(400, "Bad Request", kHeadFailure + "unexpected EOF")},
      {"EOF inside the body", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
       ReadFailure(400, "Bad Request", "error when reading request body: unexpected EOF")},
      {"EOF before any byte", "", ""},
      {"EOF between requests", "GET /hello HTTP/1.1\r\n\r\n", Ok("hi")},
      {"malformed multipart form", "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xy\r\n"
       "Content-Length: 4\r\n\r\n{}{}",
       ReadFailure(400, "Bad Request", "error when reading request body: malformed multipart form: no boundary delimiter")},
      {"multipart form passed on unchanged",
       "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xy\r\nContent-Length: 29\r\n\r\n"
       "--xy\r\nA: b\r\n\r\nvalue\r\n--xy--\r\n",
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
       "X-Query: \r\nX-Stage: 1\r\n\r\n--xy\r\nA: b\r\n\r\nvalue\r\n--xy--\r\n"},
      {"compressed multipart body is not read as a form",
       "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xy\r\nContent-Encoding: gzip\r\n"
       "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "X-Query: \r\nX-Stage: 1\r\n\r\n{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.answer) << c.name;
}

TEST_F(ServerTest, HeadLimitHoldsWhereverTheStreamIsSplit) {
  Start();
  const std::string base = "GET /hello HTTP/1.1\r\nX: ";
  for (std::size_t total : {4096u, 4097u}) {
    const std::string head = base + std::string(total - base.size() - 4, 'a') + "\r\n\r\n";
    for (std::size_t split : {1u, 2000u, 4090u, 4094u, 4095u, 4096u}) {
      int fd = Connect();
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SendAll(fd, std::string_view(head).substr(0, split));
      SendAll(fd, std::string_view(head).substr(split));
      shutdown(fd, SHUT_WR);
      std::string answer = NormalizeDate(ReadToEnd(fd));
      close(fd);
      if (total == 4096) {
        EXPECT_EQ(answer, Ok("hi")) << total << " split " << split;
      } else {
        EXPECT_EQ(answer.substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r") << total << " split " << split;
      }
    }
  }
}

TEST_F(ServerTest, BodyAtTheLimitReachesTheHandlerAndOneMoreIsRefused) {
  Start();
  const std::string body(1048576, 'b');
  std::string answer = Exchange("POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + body);
  EXPECT_EQ(answer.substr(0, 21), "HTTP/1.1 201 Created\r");
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, body.size());

  // The whole over-long body is sent: the refusal must survive the unread bytes.
  answer = Exchange("POST /echo HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + body + "b");
  EXPECT_EQ(answer, ReadFailure(413, "Request Entity Too Large", "Request Entity Too Large"));

  const std::string chunk_of_limit = "100000\r\n" + body + "\r\n";
  answer = Exchange("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of_limit + "1\r\nb\r\n0\r\n\r\n");
  EXPECT_EQ(answer, ReadFailure(413, "Request Entity Too Large", "Request Entity Too Large"));
}

TEST_F(ServerTest, PeerAddressIsDottedDecimal) {
  Start();
  EXPECT_EQ(Exchange("GET /peer HTTP/1.1\r\n\r\n"), Ok("127.0.0.1"));
}

TEST_F(ServerTest, ConnectionBeyondTheCapGetsTheFixedRefusal) {
  Start({.max_connections = 1});
  int held = Connect();
  // The held connection is being served once it has answered a request, and has begun its next
  // one (an idle one would be closed to make room).
  SendAll(held, "GET /hello HTTP/1.1\r\n\r\n");
  char buf[512];
  ASSERT_GT(recv(held, buf, sizeof buf, 0), 0);
  SendAll(held, "GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(WaitFor([&] { return server_->IdleCount() == 0; }));
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\n\r\n", false),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: D\r\nContent-Type: text/plain\r\n"
            "Content-Length: 73\r\n\r\nThe connection cannot be served because Server.Concurrency limit exceeded");
  close(held);
}

// Every serving thread accepts: a burst of connections at the cap still admits exactly the cap. The
// requests wait before the threads start, and the admitted ones stay in their handler, so that no
// connection is ever idle and none is closed to make room.
TEST_F(ServerTest, BurstAtTheCapAdmitsExactlyTheCap) {
  constexpr int kCap = 4;
  constexpr int kBurst = 32;
  Start({.max_connections = kCap}, 2, {}, false);
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    fds.push_back(Connect());
    SendAll(fds.back(), "GET /hold HTTP/1.1\r\n\r\n");
  }
  RunNow();
  int refused = 0;
  std::vector<bool> answered(fds.size(), false);
  for (auto waited = 0ms; refused < kBurst - kCap && waited < 20s; waited += 10ms) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (answered[i] || StillOpen(fds[i])) continue;
      answered[i] = true;
      std::string status(12, '\0');
      ASSERT_EQ(recv(fds[i], status.data(), status.size(), MSG_WAITALL), 12);
      EXPECT_EQ(status, "HTTP/1.1 503");
      ++refused;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, kBurst - kCap);
  EXPECT_TRUE(WaitFor([&] { return holding_.load() == kCap; }));
  EXPECT_EQ(server_->ActiveConnections(), static_cast<std::size_t>(kCap));
  for (int fd : fds) close(fd);
}

// With no descriptor left, accepting fails; the server must keep going and serve the waiting
// connection once a descriptor comes free.
TEST_F(ServerTest, AcceptSurvivesRunningOutOfDescriptors) {
  Start();
  int client = socket(AF_INET, SOCK_STREAM, 0);
  int spare = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_GE(spare, 0);
  // Every descriptor below the lowest free one is taken: a limit there leaves none to allocate.
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  ASSERT_TRUE(support::ConnectSocket(client, port_));
  EXPECT_LT(dup(0), 0);
  SendAll(client, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  while (server_->AcceptFailures() == 0) std::this_thread::yield();
  // The answer can only come once the server has a descriptor for the connection.
  close(spare);
  std::string answer = NormalizeDate(ReadToEnd(client));
  close(client);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(answer, Ok("hi", "Connection: close\r\n"));
}

// Every serving thread accepts from the one listener: once accepting stops, none of them takes a
// connection any more, and those already open are served on.
TEST_F(ServerTest, StopAcceptingClosesTheListenerOnEveryThread) {
  Start();
  // Several, so that every thread has most likely accepted some.
  std::vector<int> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(Connect());
    SendAll(open.back(), "GET /hello HTTP/1.1\r\n\r\n");
  }
  for (int fd : open) {
    std::string answer;
    char byte;
    while (!answer.ends_with("\r\n\r\nhi") && recv(fd, &byte, 1, 0) == 1) answer.push_back(byte);
    ASSERT_EQ(NormalizeDate(answer), Ok("hi"));
  }
  server_->StopAccepting();
  bool refused = false;
  for (auto give_up = std::chrono::steady_clock::now() + 5s; !refused && std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(10ms)) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(fd);
  }
  EXPECT_TRUE(refused) << "a thread still listens";
  for (int fd : open) {
    SendAll(fd, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(NormalizeDate(ReadToEnd(fd)), Ok("hi", "Connection: close\r\n"));
    close(fd);
  }
}

// A request, once begun, must arrive whole within the deadline, however it trickles in; waiting
// between requests costs nothing.
TEST_F(ServerTest, RequestNotWholeByItsDeadlineGets408) {
  Start({.request_deadline = 300ms});
  struct Case {
    std::string name;
    std::string sent;
    std::chrono::milliseconds pause_per_byte;
  };
  const std::vector<Case> cases = {
      {"half a head", "GET /hello HTTP/1.1\r\nHo", 0ms},
      {"head without its body", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 0ms},
      {"chunked body cut short", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\na", 0ms},
      {"a whole request too slowly", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 40ms},
  };
  for (const Case& c : cases) {
    int fd = Connect();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      if (c.pause_per_byte == 0ms) {
        SendAll(fd, c.sent);
        break;
      }
      SendAll(fd, c.sent.substr(i, 1));
      std::this_thread::sleep_for(c.pause_per_byte);
    }
    EXPECT_EQ(NormalizeDate(ReadToEnd(fd)), ReadFailure(408, "Request Timeout", "Request Timeout")) << c.name;
    close(fd);
  }

  int idle = Connect();
  SendAll(idle, "GET /hello HTTP/1.1\r\n\r\n");
  char buf[512];
  ASSERT_GT(recv(idle, buf, sizeof buf, 0), 0);
  std::this_thread::sleep_for(600ms);
  SendAll(idle, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(NormalizeDate(ReadToEnd(idle)), Ok("hi", "Connection: close\r\n"));
  close(idle);
}

// An idle keep-alive connection waits without its conversation: what wakes it may be a head larger
// than the idle read, arriving in pieces, and a peer that leaves while idle gives its count back.
TEST_F(ServerTest, IdleConnectionWakesForAnyRequestAndLeavesCleanly) {
  Start();
  int fd = Connect();
  const std::string padding(1000, 'p');
  for (int round = 0; round < 3; ++round) {
    SendAll(fd, "GET /hello HTTP/1.1\r\nX-Pad: " + padding.substr(0, 300 * round));
    std::this_thread::sleep_for(50ms);
    SendAll(fd, "\r\n\r\n");
    std::string answer;
    char buf[512];
    // The body comes last.
    while (!answer.ends_with("\r\n\r\nhi")) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(NormalizeDate(answer), Ok("hi")) << "round " << round;
  }
  EXPECT_EQ(server_->ActiveConnections(), 1u);
  close(fd);
  for (auto waited = 0ms; server_->ActiveConnections() != 0 && waited < 20s; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->ActiveConnections(), 0u);
}

// Connections that go idle hand their buffers and parser on to the next request of their thread:
// whatever one request left in them (a large body, a head read in two pieces, a longer answer)
// must not show in another connection's answer.
TEST_F(ServerTest, KeepAliveConnectionsTakingTurnsEachGetTheirOwnAnswers) {
  Start();
  constexpr std::size_t kBodies[] = {0, 5, 3000, 20000, 7, 1};
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Connect());
    const timeval limit{.tv_sec = 10, .tv_usec = 0};  // a short answer fails the test, not hangs it
    setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::size_t size = kBodies[(round * fds.size() + i) % std::size(kBodies)];
      const std::string body(size, static_cast<char>('a' + i));
      std::string query = "c";
      query += std::to_string(i);
      query += "r";
      query += std::to_string(round);
      const std::string head = "POST /echo?" + query + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(size) + "\r\n";
      if (round == 1) {
        // The head arrives in two pieces, so this request waits (and arms its deadline) once.
        SendAll(fds[i], head);
        std::this_thread::sleep_for(20ms);
        SendAll(fds[i], "\r\n" + body);
      } else {
        SendAll(fds[i], head + "\r\n" + body);
      }
      const std::string type = size == 0 ? "" : "Content-Type: text/plain; charset=utf-8\r\n";
      const std::string want = "HTTP/1.1 201 Created\r\nDate: D\r\n" + type + "Content-Length: " +
                               std::to_string(size) + "\r\nX-Query: " + query + "\r\nX-Stage: 1\r\n\r\n" + body;
      std::string answer;
      char buf[4096];
      while (answer.size() < want.size()) {
        const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << query;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(NormalizeDate(answer), want) << query;
    }
  }
  for (int fd : fds) close(fd);
}

TEST_F(ServerTest, AnswerNotTakenByItsDeadlineIsDropped) {
  Start({.write_deadline = 200ms});
  int fd = Connect();
  const timeval limit{.tv_sec = 30, .tv_usec = 0};  // a connection kept open fails the test, not hangs it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SendAll(fd, "GET /big HTTP/1.1\r\n\r\n");
  // Counted from the answer on: the connect returns before the server has accepted, and a count
  // of none read then would send the client reading before the server ever waited on it. A
  // client that takes the whole answer in time keeps its keep-alive connection.
  for (auto waited = 0ms; big_answers_.load() == 0 && waited < 20s; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(big_answers_.load(), 1);
  // The connection is given up while the client reads nothing.
  for (auto waited = 0ms; server_->ActiveConnections() != 0 && waited < 20s; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  // What the socket buffers already held arrives, then the end of the connection.
  errno = 0;
  EXPECT_LT(ReadToEnd(fd).size(), kBigAnswer);
  EXPECT_NE(errno, EAGAIN) << "the dropped connection's socket is still open";
  close(fd);
}

// One address at its cap gets its extra connections closed unanswered, while every other address
// is served; a connection that ends gives its place back.
TEST_F(ServerTest, PerClientCapClosesTheExtraConnectionsOfThatClientOnly) {
  Start({.max_conns_per_client = 2});
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect("127.0.0.1"));
    SendAll(held.back(), "GET /hello HTTP/1.1\r\n\r\n");
    char buf[512];
    ASSERT_GT(recv(held.back(), buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\n\r\n", true, "127.0.0.1"), "");
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\n\r\n", true, "127.0.0.2"), Ok("hi"));
  close(held.back());
  held.pop_back();
  std::string answer;
  // The server learns of the close when it next reads that connection.
  for (int attempt = 0; attempt < 200 && answer.empty(); ++attempt) {
    answer = Exchange("GET /hello HTTP/1.1\r\n\r\n", true, "127.0.0.1");
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer, Ok("hi"));
  for (int fd : held) close(fd);
}

// Accepted connections hold descriptor slots; with none left for them, a connection gets the fixed
// refusal instead of taking a descriptor that probes need.
TEST_F(ServerTest, ConnectionFindingNoDescriptorSlotGetsTheFixedRefusal) {
  // Two slots for connections, so one address may hold one of them.
  gate_ = std::make_unique<net::DescriptorGate>(3, 1);
  Start({.descriptors = gate_.get()});
  std::vector<int> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    held.push_back(Connect(source));
    SendAll(held.back(), "GET /hello HTTP/1.1\r\n\r\n");
    char buf[512];
    ASSERT_GT(recv(held.back(), buf, sizeof buf, 0), 0);
    // Busy with its next request: an idle one would be closed to make room.
    SendAll(held.back(), "GET /hello HTTP/1.1\r\n");
  }
  ASSERT_TRUE(WaitFor([&] { return server_->IdleCount() == 0; }));
  EXPECT_EQ(gate_->InUse(), 2u);
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\n\r\n", false, "127.0.0.4").substr(0, 34),
            "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\n\r\n", true, "127.0.0.2"), "") << "an address holds half the slots";
  for (int fd : held) close(fd);
}

// Under pressure (above three quarters of the slots) a new client is served by closing the oldest
// idle connection, unanswered: those that never sent a byte first, then idle keep-alive ones. One
// serving thread, so that the accept order is the clients' own.
TEST_F(ServerTest, CrowdedServerClosesTheOldestIdleConnectionsFirst) {
  Start({.max_connections = 8}, 1);
  int keep_alive = Connect("127.0.0.2");
  SendAll(keep_alive, "GET /hello HTTP/1.1\r\n\r\n");
  char buf[512];
  ASSERT_GT(recv(keep_alive, buf, sizeof buf, 0), 0);
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(Connect(("127.0.1." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(WaitFor([&] { return server_->IdleCount() == silent.size() + 1; }));
  }
  std::vector<int> fresh;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    fresh.push_back(Connect(("127.0.2." + std::to_string(i + 1)).c_str()));
    SendAll(fresh.back(), "GET /hello HTTP/1.1\r\n\r\n");
    std::string answer;
    while (!answer.ends_with("\r\n\r\nhi") && recv(fresh.back(), buf, 1, 0) == 1) answer.push_back(buf[0]);
    EXPECT_EQ(NormalizeDate(answer), Ok("hi")) << "fresh client " << i;
    EXPECT_TRUE(ClosedUnanswered(silent[i])) << "silent " << i << " is the oldest";
    if (i + 1 < silent.size()) {
      EXPECT_TRUE(StillOpen(silent[i + 1])) << "silent " << i + 1;
    }
    EXPECT_TRUE(StillOpen(keep_alive)) << "keep-alive while silent ones are left, round " << i;
  }
  // No silent one left: the oldest keep-alive connection goes.
  int last = Connect("127.0.3.1");
  EXPECT_TRUE(ClosedUnanswered(keep_alive));
  EXPECT_TRUE(StillOpen(fresh.front()));
  EXPECT_EQ(server_->ActiveConnections(), 6u);
  SendAll(fresh.front(), "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(NormalizeDate(ReadToEnd(fresh.front())), Ok("hi", "Connection: close\r\n"));
  for (int fd : silent) close(fd);
  for (int fd : fresh) close(fd);
  close(keep_alive);
  close(last);
}

// Under pressure, an address that already holds its share gets no new connection (closed
// unanswered, nothing closed for it), while an address holding none is served.
TEST_F(ServerTest, CrowdedServerKeepsRoomForAddressesHoldingFew) {
  Start({.max_connections = 16}, 1);
  std::vector<int> flood;
  // Busy connections, which no shedding frees: the crowding is the flood's own.
  for (int i = 0; i < 12; ++i) {
    flood.push_back(Connect("127.0.0.2"));
    SendAll(flood.back(), "GET /hello HTTP/1.1\r\n");
    ASSERT_TRUE(WaitFor([&] { return server_->ActiveConnections() == flood.size() && server_->IdleCount() == 0; }));
  }
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\n\r\n", true, "127.0.0.2"), "");
  EXPECT_EQ(server_->ActiveConnections(), 12u);
  EXPECT_EQ(Exchange("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", true, "127.0.0.3"),
            Ok("hi", "Connection: close\r\n"));
  for (int fd : flood) close(fd);
}

// A connection must send its first byte within the first-byte deadline of its accept, or is closed
// unanswered; a begun request has the request deadline instead, and an idle keep-alive connection
// none.
TEST_F(ServerTest, SilentConnectionIsClosedAtItsFirstByteDeadline) {
  Start({.request_deadline = 2s, .first_byte_deadline = 300ms});
  int silent = Connect();
  int begun = Connect();
  SendAll(begun, "GET /hello HTTP/1.1\r\n");
  int keep_alive = Connect();
  SendAll(keep_alive, "GET /hello HTTP/1.1\r\n\r\n");
  char buf[512];
  ASSERT_GT(recv(keep_alive, buf, sizeof buf, 0), 0);
  EXPECT_TRUE(ClosedUnanswered(silent));
  EXPECT_TRUE(WaitFor([&] { return server_->ActiveConnections() == 2; }));
  SendAll(begun, "\r\n");
  SendAll(keep_alive, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string answer;
  while (!answer.ends_with("\r\n\r\nhi") && recv(begun, buf, 1, 0) == 1) answer.push_back(buf[0]);
  EXPECT_EQ(NormalizeDate(answer), Ok("hi"));
  EXPECT_EQ(NormalizeDate(ReadToEnd(keep_alive)), Ok("hi", "Connection: close\r\n"));
  for (int fd : {silent, begun, keep_alive}) close(fd);
}

// A trusted balancer's connection must finish its PROXY header by the header deadline, or is closed
// unanswered; and only a quarter of the slots may wait for a header at once.
TEST_F(ServerTest, ProxyHeaderHasADeadlineAndAShareOfTheSlots) {
  ClientAddressPolicy policy;
  policy.trusted = *TrustedProxies::Parse("127.0.0.0/8");
  policy.proxy_protocol = true;
  Start({.max_connections = 8, .proxy_header_deadline = 300ms}, 2, policy);
  const std::string v2_declaring_all = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x11\xff\xff";
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"no byte", ""},
      {"half a v1 line", "PROXY TCP4 203.0.113.7 127.0.0.1 5555 8"},
      {"v2 header declaring 65,535 bytes", v2_declaring_all + "abc"},
  };
  for (const Case& c : cases) {
    int fd = Connect();
    SendAll(fd, c.sent);
    EXPECT_TRUE(ClosedUnanswered(fd)) << c.name;
    close(fd);
  }
  EXPECT_TRUE(WaitFor([&] { return server_->ActiveConnections() == 0; }));
  TearDown();

  Start({.max_connections = 8, .proxy_header_deadline = 60s}, 2, policy);
  const std::string header = "PROXY TCP4 203.0.113.7 127.0.0.1 5555 8080\r\n";
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(Connect());
    ASSERT_TRUE(WaitFor([&] { return server_->ActiveConnections() == waiting.size(); }));
  }
  int third = Connect();
  EXPECT_TRUE(ClosedUnanswered(third)) << "a third of 8 slots waiting for a header";
  close(third);
  // One that names its client leaves the share: a new balancer connection is served.
  SendAll(waiting[0], header + "GET /peer HTTP/1.1\r\n\r\n");
  std::string answer;
  char byte;
  while (!answer.ends_with("203.0.113.7") && recv(waiting[0], &byte, 1, 0) == 1) answer.push_back(byte);
  EXPECT_EQ(NormalizeDate(answer), Ok("203.0.113.7"));
  EXPECT_EQ(Exchange(header + "GET /peer HTTP/1.1\r\nConnection: close\r\n\r\n"),
            Ok("203.0.113.7", "Connection: close\r\n"));
  for (int fd : waiting) close(fd);
}

// A drain closes idle connections at once, unanswered, and answers each begun request (from its
// first byte) with "Connection: close", then closes its connection.
TEST_F(ServerTest, DrainClosesIdleConnectionsAndClosesAfterEachBegunRequest) {
  Start();
  int keep_alive = Connect();
  SendAll(keep_alive, "GET /hello HTTP/1.1\r\n\r\n");
  char buf[512];
  ASSERT_GT(recv(keep_alive, buf, sizeof buf, 0), 0);
  int silent = Connect();
  int half = Connect();
  SendAll(half, "GET /hello HTTP/1.1\r\n");
  int in_handler = Connect();
  SendAll(in_handler, "GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return holding_.load() == 1 && server_->IdleCount() == 2; }));
  server_->Drain();
  EXPECT_TRUE(ClosedUnanswered(keep_alive));
  EXPECT_TRUE(ClosedUnanswered(silent));
  SendAll(half, "\r\n");
  EXPECT_EQ(NormalizeDate(ReadToEnd(half)), Ok("hi", "Connection: close\r\n"));
  release_.store(true);
  EXPECT_EQ(NormalizeDate(ReadToEnd(in_handler)), Ok("held", "Connection: close\r\n"));
  EXPECT_TRUE(WaitFor([&] { return server_->ActiveConnections() == 0; }));
  for (int fd : {keep_alive, silent, half, in_handler}) close(fd);
}

TEST(ServerListen, TakenPortIsAnError) {
  Server first;
  auto port = first.Listen(0);
  ASSERT_TRUE(port.ok());
  Server second;
  auto again = second.Listen(*port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "listen tcp 0.0.0.0:" + std::to_string(*port) + ": bind: address already in use");
}

TEST(ServerListen, FailuresNameTheConfiguredAddress) {
  Server first;
  auto port = first.Listen(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  ASSERT_TRUE(port.ok());
  const struct {
    const char* address;
    std::uint16_t port;
    std::string text;
  } cases[] = {
      {"127.0.0.1", *port, "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use"},
      // Not an address of this host (TEST-NET-1, RFC 5737).
      {"192.0.2.1", 8080, "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    Server second;
    auto again = second.Listen(boost::asio::ip::make_address_v4(c.address), c.port);
    ASSERT_FALSE(again.ok()) << c.address;
    EXPECT_EQ(again.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace hostprobe::server

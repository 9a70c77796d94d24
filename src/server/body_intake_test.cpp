// Bodies a server is told not to keep, and the budget for the bodies it keeps, seen from a client.
#include "server/body_intake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"
#include "server/spare_buffers.h"
#include "support/raw_http.h"

namespace hostprobe::server {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kMiB = 1 << 20;

std::uint32_t Loopback(unsigned last) { return 0x7F000000u | last; }

std::string WithoutDate(const std::string& answer) {
  return std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
}

std::string Post(std::size_t length, std::string_view extra_fields = "") {
  return "POST /size HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra_fields) +
         "\r\n";
}

// A server whose head hook drops the body of any request carrying "X-Refuse" and notes it; its one
// route answers with the size of the body it got and whether the note reached it.
class BodyIntakeTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    server_ = std::make_unique<Server>(limits);
    server_->SetHeadHook([](const http::RequestHead& head, const std::string&) -> asio::awaitable<HeadVerdict> {
      HeadVerdict verdict;
      if (!head.Get("X-Refuse").empty()) {
        verdict.body_wanted = false;
        verdict.note = std::string("refused");
      }
      co_return verdict;
    });
    server_->Add("POST", "/size", [](Context& c) -> asio::awaitable<base::Status> {
      const auto* note = std::any_cast<std::string>(&c.Early());
      c.SetBody(std::to_string(c.Body().size()) + (note != nullptr ? " " + *note : ""));
      co_return base::Status::Ok();
    });
    auto port = server_->Listen(0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    thread_ = std::thread([this] { server_->Run(2); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  std::string Exchange(std::string_view request, unsigned source = 2) {
    return WithoutDate(support::Exchange(port_, request, {.end_sending = true, .source = Loopback(source)}));
  }

  // A connection that has sent `bytes` and waits; the server has taken its head once this returns.
  int Hold(std::string_view bytes, unsigned source) {
    const std::size_t before = server_->BodyBytesHeld();
    const int fd = support::ConnectLoopback(port_, Loopback(source));
    support::SendAll(fd, bytes);
    // Bounded wait for the server to have read what was sent (no assertion rests on its speed).
    for (int i = 0; i < 5000 && server_->BodyBytesHeld() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fd;
  }

  std::string Finish(int fd, std::string_view rest) {
    support::SendAll(fd, rest);
    ::shutdown(fd, SHUT_WR);
    std::string answer = support::ReadToEnd(fd);
    ::close(fd);
    return WithoutDate(answer);
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

std::string Ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "48\r\nRetry-After: 1\r\nConnection: close\r\n\r\nToo many request bodies in flight; retry shortly";

TEST_F(BodyIntakeTest, UnwantedBodyIsFramedAndBoundedAsEverButNeverKept) {
  Start();
  const std::string mib(kMiB, 'b');
  std::string chunked_mib;
  for (int i = 0; i < 16; ++i) chunked_mib += "10000\r\n" + std::string(64 * 1024, 'c') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer_start;
    std::string answer_end;
  } cases[] = {
      {"whole body by length", Post(kMiB, "X-Refuse: 1\r\n") + mib, Ok("0 refused"), ""},
      {"whole body chunked",
       "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Refuse: 1\r\n\r\n" + chunked_mib + "0\r\n\r\n",
       Ok("0 refused"), ""},
      {"chunks past the body limit",
       "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Refuse: 1\r\n\r\n" + chunked_mib + "1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "Connection: close\r\n\r\nRequest Entity Too Large"},
      {"broken chunk framing", "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Refuse: 1\r\n\r\n5\r\nxxxxxZZ",
       "HTTP/1.1 400 Bad Request\r\n", "error when reading request body: "},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.request);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.name << ": " << answer.substr(0, 200);
    if (!c.answer_end.empty()) {
      EXPECT_NE(answer.find(c.answer_end), std::string::npos) << c.name << ": " << answer;
    }
  }
  // What the parser took before the hook spoke, at most one read, is all a dropped body ever held.
  EXPECT_LE(server_->BodyBytesPeak(), kBodyReadBuffer);

  // The same body, wanted, is kept whole: the count measures what is held.
  EXPECT_EQ(Exchange(Post(kMiB) + mib), Ok("1048576"));
  EXPECT_GE(server_->BodyBytesPeak(), kMiB);
  EXPECT_EQ(server_->BodyBytesHeld(), 0u);
}

TEST_F(BodyIntakeTest, NewBodiesPastTheBudgetOrAClientsShareGet503AndTheClose) {
  ServerLimits limits;
  limits.body_bytes_in_flight = 5 * kMiB / 2;
  limits.body_bytes_per_client = 5 * kMiB / 4;
  Start(limits);
  const std::string mib(kMiB, 'b');
  // Client 2 holds one declared MiB, client 3 another: 2 of the 2.5 MiB.
  const int first = Hold(Post(kMiB) + mib.substr(0, 1000), 2);
  const int second = Hold(Post(kMiB) + mib.substr(0, 1000), 3);

  EXPECT_EQ(Exchange(Post(kMiB) + mib, 2), kBusy) << "past client 2's share";
  EXPECT_EQ(Exchange(Post(10) + "0123456789", 2), Ok("10")) << "within client 2's share";
  EXPECT_EQ(Exchange(Post(kMiB) + mib, 4), kBusy) << "past the whole budget";
  std::string chunked;
  for (int i = 0; i < 16; ++i) chunked += "10000\r\n" + std::string(64 * 1024, 'c') + "\r\n";
  EXPECT_EQ(Exchange("POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", 5), kBusy)
      << "a chunked body growing past the budget";
  // Refused bodies were let go with their answers, not after the close's linger: only the two held remain.
  EXPECT_LE(server_->BodyBytesHeld(), 2000u);

  // Freed bodies give their share back.
  EXPECT_EQ(Finish(first, mib.substr(1000)), Ok("1048576"));
  EXPECT_EQ(Exchange(Post(kMiB) + mib, 2), Ok("1048576"));
  EXPECT_EQ(Finish(second, mib.substr(1000)), Ok("1048576"));
  EXPECT_EQ(server_->BodyBytesHeld(), 0u);
}

TEST(BodyBudget, SharesAndTotal) {
  BodyBudget budget(100, 60);
  BodyReservation a;
  BodyReservation b;
  EXPECT_TRUE(a.GrowTo(budget, "a", 50));
  EXPECT_FALSE(a.GrowTo(budget, "a", 61));  // past a's share; what it held stays
  EXPECT_EQ(a.bytes(), 50u);
  EXPECT_TRUE(b.GrowTo(budget, "b", 50));
  EXPECT_FALSE(BodyReservation().GrowTo(budget, "c", 1));  // the whole budget is taken
  {
    BodyReservation moved = std::move(a);
    EXPECT_EQ(budget.Used(), 100u);
  }
  EXPECT_EQ(budget.Used(), 50u);  // given back when the body went
  EXPECT_EQ(b.Release(), 50u);
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace hostprobe::server

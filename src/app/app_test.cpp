#include "app/app.h"

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging_testutil.h"
#include "server/spare_buffers.h"
#include "support/raw_http.h"

namespace hostprobe::app {
namespace {

namespace asio = boost::asio;

// The service's own app on an ephemeral port, with one test-only route that faults, logging into
// a temporary directory.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Route> extra;
    extra.push_back(Route{"GET", "/fault", [](server::Context&) -> asio::awaitable<base::Status> {
                            throw std::runtime_error("boom");
                            co_return base::Status::Ok();
                          }});
    server_ = BuildApp(Settings{"admin", "secret"}, std::move(extra));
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

  // One request from its own loopback address (so the per-address limit never interferes);
  // returns the answer with Date and rate-limit values blanked.
  std::string Exchange(const std::string& request) {
    const std::uint32_t source = 0x7F000000u | (++source_counter_ + 0x0100u);
    const std::string out = support::Exchange(port_, request, {.end_sending = true, .source = source});
    std::string kept;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t eol = out.find("\r\n", pos);
      if (eol == std::string::npos) eol = out.size();
      std::string_view line(out.data() + pos, eol - pos);
      if (line.starts_with("Date: ")) {
        kept += "Date: D";
      } else if (line.starts_with("X-RateLimit-")) {
        kept += std::string(line.substr(0, line.find(':'))) + ": N";
      } else {
        kept += line;
      }
      if (eol < out.size()) kept += "\r\n";
      pos = eol + 2;
      if (line.empty()) {
        kept += out.substr(std::min(pos, out.size()));
        break;
      }
    }
    return kept;
  }

  logging::test_support::TempLogDir logs_;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  unsigned source_counter_ = 0;
};

constexpr std::string_view kAuth = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
constexpr std::string_view kRateHeaders = "X-RateLimit-Limit: N\r\nX-RateLimit-Remaining: N\r\nX-RateLimit-Reset: N\r\n";

TEST_F(AppTest, RoutesBehindTheStages) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::string auth(kAuth);
  const std::string rate(kRateHeaders);
  const std::vector<Case> cases = {
      {"robots.txt", "GET /robots.txt HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n" + rate +
           "\r\nUser-Agent: *\nDisallow: /"},
      {"llms.txt by HEAD", "HEAD /llms.txt HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n" + rate + "\r\n"},
      {"llms.txt", "GET /llms.txt HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n" + rate +
           "\r\nFuck AI."},
      {"no credentials", "GET /robots.txt HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
       "WWW-Authenticate: basic realm=Restricted\r\n\r\nUnauthorized"},
      {"a fault in a route is answered 500 without rate-limit headers", "GET /fault HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 4\r\n\r\nboom"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.answer) << c.name;

  // The 405 carries "Allow" and the rate-limit headers, in whichever order the stages set them.
  std::string not_allowed = Exchange("POST /robots.txt HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(not_allowed.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << not_allowed;
  EXPECT_NE(not_allowed.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << not_allowed;
  EXPECT_NE(not_allowed.find("\r\nX-RateLimit-Limit: N\r\n"), std::string::npos) << not_allowed;
  EXPECT_TRUE(not_allowed.ends_with("\r\n\r\nMethod Not Allowed")) << not_allowed;
}

// A request the auth or rate-limit stage refuses is known by its head: its body is read past, never
// kept, and it is answered exactly as before; a request counted at its head is not counted again.
TEST_F(AppTest, RefusedRequestsKeepNoBodyAndAreCountedOnce) {
  const std::uint32_t client = 0x7F000000u | 0xFE01u;
  const auto send = [&](const std::string& request) {
    const std::string out = support::Exchange(port_, request, {.end_sending = true, .source = client});
    return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  };
  const std::string big_post = "POST /nothing HTTP/1.1\r\nContent-Length: 1048576\r\n";
  const std::string body(1048576, 'b');
  const std::string unauthorized =
      "HTTP/1.1 401 Unauthorized\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
      "WWW-Authenticate: basic realm=Restricted\r\n\r\nUnauthorized";
  EXPECT_EQ(send(big_post + "\r\n" + body), unauthorized);
  EXPECT_EQ(send(big_post + "Authorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n" + body), unauthorized);  // admin:wrong
  EXPECT_EQ(send("get /robots.txt HTTP/1.1\r\n" + std::string(kAuth) + "\r\n").substr(0, 25),
            "HTTP/1.1 400 Bad Request\r");  // an unserved method: never counted

  // Neither the 401s nor the 400 counted: the window starts now, and each request counts once.
  for (int i = 9; i >= 0; --i) {
    const std::string answer = send("GET /robots.txt HTTP/1.1\r\n" + std::string(kAuth) + "\r\n");
    EXPECT_NE(answer.find("\r\nX-RateLimit-Remaining: " + std::to_string(i) + "\r\n"), std::string::npos) << answer;
  }
  const std::regex too_many(
      "HTTP/1\\.1 429 Too Many Requests\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 17\r\nRetry-After: ([1-9]|10)\r\n\r\nToo Many Requests");
  const std::string refused = send(big_post + std::string(kAuth) + "\r\n" + body);
  EXPECT_TRUE(std::regex_match(refused, too_many)) << refused;
  EXPECT_LE(server_->BodyBytesPeak(), server::kBodyReadBuffer);

  // The kept body of an admitted request shows in the same count.
  const std::string admitted = Exchange(big_post + std::string(kAuth) + "\r\n" + body);
  EXPECT_EQ(admitted.substr(0, 23), "HTTP/1.1 404 Not Found\r") << admitted.substr(0, 200);
  EXPECT_GE(server_->BodyBytesPeak(), body.size());
}

}  // namespace
}  // namespace hostprobe::app

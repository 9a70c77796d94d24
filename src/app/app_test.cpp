#include "app/app.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging_testutil.h"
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

}  // namespace
}  // namespace hostprobe::app

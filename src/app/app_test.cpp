#include "app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::app {
namespace {

namespace asio = boost::asio;

// The service's own app on an ephemeral port, with one test-only route that faults, run in a
// temporary working directory (the logging stage writes logs/ there).
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_dir_ = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "hostprobe-app-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    work_dir_ = dir;
    std::filesystem::current_path(work_dir_);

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
    std::filesystem::current_path(previous_dir_);
    std::filesystem::remove_all(work_dir_);
  }

  // One request from its own loopback address (so the per-address limit never interferes);
  // returns the answer with Date and rate-limit values blanked.
  std::string Exchange(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000000u | (++source_counter_ + 0x0100u));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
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

  std::filesystem::path previous_dir_;
  std::filesystem::path work_dir_;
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

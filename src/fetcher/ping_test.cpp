#include "fetcher/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fetcher/fetcher_internal.h"
#include "fetcher/target.h"
#include "logging/logging.h"
#include "logging/logging_testutil.h"
#include "net/dial.h"
#include "net/resolve.h"

namespace hostprobe::fetcher {
namespace {

namespace asio = boost::asio;

// Runs op to its end on an io_context served by two threads, as the service runs its probes.
template <typename T>
T RunToEnd(asio::awaitable<T> op) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<T> out;
  std::exception_ptr fault;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) {
        fault = e;
        work.reset();
      });
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  if (fault) {
    std::rethrow_exception(fault);
  }
  return std::move(*out);
}

domainer::URL Record(std::string subdomain, std::string domain, std::string tld, std::int64_t port) {
  domainer::URL url;
  url.Subdomain = std::move(subdomain);
  url.Domain = std::move(domain);
  url.TLD = std::move(tld);
  url.Port = port;
  return url;
}

// Cut as "127.0" + "0" + "1", the record dials the numeric address 127.0.0.1, which resolves
// without any hosts entry.
domainer::URL Loopback(std::uint16_t port) { return Record("", "127.0.0", "1", port); }

// A TCP socket bound to an ephemeral loopback port; listening with the given backlog, or, with
// no backlog, bound only, so that every connection to the port is refused and no one else takes it.
class LoopbackPort {
 public:
  explicit LoopbackPort(std::optional<int> backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (backlog) {
      EXPECT_EQ(::listen(fd_, *backlog), 0);
    }
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::uint16_t Port() const { return port_; }

  // The next queued connection, waiting for it at most `wait_ms`; -1 when there is none.
  int Accept(int wait_ms = 0) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) {
      return -1;
    }
    return ::accept(fd_, nullptr, nullptr);
  }

  // Takes every queued connection and returns how many there were, each checked to have been closed
  // by the prober without a byte sent.
  int AcceptAllSilent() const {
    int count = 0;
    for (int conn = Accept(); conn >= 0; conn = Accept()) {
      char byte;
      EXPECT_EQ(::recv(conn, &byte, 1, 0), 0) << "the probe sent data or left the connection open";
      ::close(conn);
      ++count;
    }
    return count;
  }

  // Connects once from a client socket that stays open; with backlog 0 that fills the accept queue,
  // and Linux then drops further SYNs instead of answering them.
  void FillQueue() {
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ASSERT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DialAddress, ComposesHostAndPort) {
  struct Case {
    domainer::URL url;
    std::string address;
    std::int64_t port;
  };
  const Case cases[] = {
      {Record("s1.s2", "d", "t1.t2", 443), "s1.s2.d.t1.t2:443", 443},
      {Record("", "d", "t1.t2", 443), "d.t1.t2:443", 443},
      {Record("", "example", "com", 0), "example.com:80", 80},
      {Record("Shop", "Example", "com", 8443), "Shop.Example.com:8443", 8443},
      {Record("", "example", "com", 99999), "example.com:99999", 99999},
      {Record("", "example", "com", -1), "example.com:-1", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialAddress(c.url), c.address);
    EXPECT_EQ(DialPort(c.url), c.port) << c.address;
  }
}

TEST(PingSingle, ConnectsClosesAtOnceAndReportsAlive) {
  LoopbackPort target(16);
  auto response = RunToEnd(PingSingle(Loopback(target.Port())));

  ASSERT_TRUE(response.ok()) << response.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(target.Port());
  EXPECT_EQ(response->Host, address);
  EXPECT_EQ(response->Port, target.Port());
  EXPECT_TRUE(response->Alive);
  EXPECT_GE(response->Ping, 0);
  EXPECT_EQ(target.AcceptAllSilent(), 1);
}

TEST(PingSingle, RefusedIsAVerdictNotAnError) {
  LoopbackPort closed(std::nullopt);
  auto response = RunToEnd(PingSingle(Loopback(closed.Port())));

  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Host, "127.0.0.1:" + std::to_string(closed.Port()));
  EXPECT_EQ(response->Port, closed.Port());
  EXPECT_FALSE(response->Alive);
  EXPECT_EQ(response->Ping, -1);
}

TEST(PingSingle, PortOutsideTcpRangeFailsWithoutDialling) {
  const std::int64_t ports[] = {65536, 99999, -1, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t port : ports) {
    // A name that cannot resolve: reaching the resolver would change the error.
    auto response = RunToEnd(PingSingle(Record("", "nosuch", "invalid", port)));
    ASSERT_FALSE(response.ok()) << port;
    EXPECT_EQ(response.error().Text(), "dial tcp: address " + std::to_string(port) + ": invalid port");
  }
}

TEST(PingSingle, NameThatDoesNotResolveIsAnError) {
  auto response = RunToEnd(PingSingle(Record("", "nosuch", "invalid", 80)));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text().rfind("dial tcp: lookup nosuch.invalid: ", 0), 0) << response.error().Text();
}

TEST(DialTcp, SilentHostTimesOutAndRefusalIsMarked) {
  LoopbackPort silent(0);
  silent.FillQueue();
  auto timed_out = RunToEnd(net::DialTcp("127.0.0.1", silent.Port(), std::chrono::milliseconds(200)));
  ASSERT_TRUE(timed_out.error.has_value());
  EXPECT_EQ(timed_out.error->Text(), "dial tcp 127.0.0.1:" + std::to_string(silent.Port()) + ": i/o timeout");
  EXPECT_FALSE(timed_out.refused);
  EXPECT_FALSE(timed_out.socket.has_value());

  LoopbackPort closed(std::nullopt);
  auto refused = RunToEnd(net::DialTcp("127.0.0.1", closed.Port(), std::chrono::seconds(30)));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed.Port()) + ": connect: connection refused");
  EXPECT_TRUE(refused.refused);
}

TEST(PingMany, EmptyBatchGivesEmptyList) {
  EXPECT_TRUE(RunToEnd(PingMany({})).empty());
}

TEST(PingMany, SameRecordTwiceIsProbedTwice) {
  LoopbackPort target(16);
  const std::vector<domainer::URL> urls = {Loopback(target.Port()), Loopback(target.Port())};
  const auto responses = RunToEnd(PingMany(urls));

  ASSERT_EQ(responses.size(), 2u);
  for (const auto& r : responses) {
    EXPECT_EQ(r.Host, "127.0.0.1:" + std::to_string(target.Port()));
    EXPECT_TRUE(r.Alive);
  }
  EXPECT_EQ(target.AcceptAllSilent(), 2);
}

TEST(PingMany, KeepsVerdictsAndDropsFailures) {
  LoopbackPort live(16);
  LoopbackPort closed(std::nullopt);
  const std::vector<domainer::URL> urls = {
      Record("", "nosuch", "invalid", 80), Loopback(live.Port()), Record("", "127.0.0", "1", 70000),
      Loopback(closed.Port())};
  auto responses = RunToEnd(PingMany(urls));

  ASSERT_EQ(responses.size(), 2u);
  std::sort(responses.begin(), responses.end(), [](const auto& a, const auto& b) { return a.Alive > b.Alive; });
  EXPECT_EQ(responses[0].Host, "127.0.0.1:" + std::to_string(live.Port()));
  EXPECT_TRUE(responses[0].Alive);
  EXPECT_EQ(responses[1].Host, "127.0.0.1:" + std::to_string(closed.Port()));
  EXPECT_FALSE(responses[1].Alive);
  EXPECT_EQ(responses[1].Ping, -1);
}

TEST(PingMany, EveryProbeFailingGivesEmptyList) {
  const std::vector<domainer::URL> urls = {Record("", "nosuch", "invalid", 80), Record("", "127.0.0", "1", 70000),
                                           Record("", "nosuch", "invalid", 80)};
  EXPECT_TRUE(RunToEnd(PingMany(urls)).empty());
}

// The slow target's accept queue is full, so the kernel drops its SYN and the prober's connect
// waits for the retransmission (RFC 6298: 1 s at first). The queue is drained only after the fast
// target has seen the prober close its connection, which happens in the same task, without a pause,
// right before that task records its verdict; the slow target can only connect after that.
TEST(PingMany, ListsInFinishingOrder) {
  LoopbackPort slow(0);
  slow.FillQueue();
  LoopbackPort fast(16);

  std::thread drain([&] {
    const int conn = fast.Accept(30000);
    if (conn >= 0) {
      char byte;
      (void)::recv(conn, &byte, 1, 0);
      ::close(conn);
    }
    const int filler = slow.Accept(30000);
    if (filler >= 0) {
      ::close(filler);
    }
  });
  const std::vector<domainer::URL> urls = {Loopback(slow.Port()), Loopback(fast.Port())};
  const auto responses = RunToEnd(PingMany(urls));
  drain.join();

  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].Port, fast.Port());
  EXPECT_EQ(responses[1].Port, slow.Port());
  EXPECT_TRUE(responses[1].Alive);
}

// A fault inside one item is a defect of ours, not a verdict on the target: the item is left out
// like a failed probe, but the fault is written to the day log, and the batch answers the rest.
TEST(PingMany, ItemThatFaultsIsLeftOutAndLogged) {
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ping-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  LoopbackPort live(16);
  LoopbackPort faulty(16);  // listening, so only the fault keeps its item out of the answer
  LoopbackPort closed(std::nullopt);
  const internal::Connector connect = [&faulty](const std::vector<asio::ip::address>& addresses,
                                                std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    if (port == faulty.Port()) throw std::logic_error("connector broke");
    return net::ConnectAny(addresses, port, deadline);
  };
  const std::vector<domainer::URL> urls = {Loopback(faulty.Port()), Loopback(live.Port()),
                                           Record("", "nosuch", "invalid", 80), Loopback(closed.Port())};
  internal::PingSetup setup;
  setup.connect = connect;
  auto responses = RunToEnd(internal::PingManyWith(urls, setup));
  const std::string log = logging::test_support::ReadFile("logs/" + logging::getLogFileName());
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);

  std::vector<std::uint16_t> answered;
  for (const auto& r : responses) answered.push_back(static_cast<std::uint16_t>(r.Port));
  std::sort(answered.begin(), answered.end());
  std::vector<std::uint16_t> expected = {live.Port(), closed.Port()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(faulty.AcceptAllSilent(), 0);
  // The fault's entry and nothing for the failed lookup: its two lines are the whole log.
  EXPECT_TRUE(log.find("][ERROR] Error occurred (code: " + std::string(internal::kItemFaultCode) +
                       "): connector broke\n*errors.errorString{s:\"connector broke\"}\n") != std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// Each item's limit covers its own lookup and connection, from its own lookup's start: waiting
// while other names are looked up first never costs an item its place. One lane looks the names up
// one after another (300 ms each), so the last starts long past the limit counted from the batch's
// start; only the name whose own lookup outlives the limit is dropped.
TEST(PingMany, EachItemsLimitStartsWithItsOwnLookup) {
  using namespace std::chrono_literals;
  LoopbackPort target(64);
  const net::Resolver resolve = [](const std::string& name) -> base::Result<std::vector<asio::ip::address>> {
    std::this_thread::sleep_for(name == "hangs.example.com" ? 1500ms : 300ms);
    return std::vector{asio::ip::make_address("127.0.0.1")};
  };
  internal::PingSetup setup{net::ConnectAny, resolve, 1s, 1};
  std::vector<domainer::URL> urls;
  for (const char* name : {"a", "b", "hangs", "c", "d"}) urls.push_back(Record(name, "example", "com", target.Port()));
  auto responses = RunToEnd(internal::PingManyWith(urls, setup));

  std::vector<std::string> hosts;
  for (const auto& r : responses) {
    hosts.push_back(r.Host);
    EXPECT_TRUE(r.Alive) << r.Host;
    // The reported time is the item's own lookup plus its connection, never its wait for the lane.
    EXPECT_GE(r.Ping, 300) << r.Host;
    EXPECT_LT(r.Ping, 1000) << r.Host;
  }
  const std::string port = ":" + std::to_string(target.Port());
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example.com" + port, "b.example.com" + port,
                                             "c.example.com" + port, "d.example.com" + port}));
  EXPECT_EQ(target.AcceptAllSilent(), 4);
}

}  // namespace
}  // namespace hostprobe::fetcher

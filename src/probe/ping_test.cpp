#include "probe/ping.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "probe/internal.h"
#include "probe/target.h"
#include "logging/logging.h"
#include "logging/logging_testutil.h"
#include "net/dial.h"
#include "net/resolve.h"
#include "support/loopback.h"
#include "support/run_to_end.h"

namespace hostprobe::probe {
namespace {

namespace asio = boost::asio;

// Two threads, as the service runs its probes.
template <typename T>
T RunToEnd(asio::awaitable<T> op) {
  return support::RunToEnd(std::move(op), 2);
}

address::URL Record(std::string subdomain, std::string domain, std::string tld, std::int64_t port) {
  address::URL url;
  url.Subdomain = std::move(subdomain);
  url.Domain = std::move(domain);
  url.TLD = std::move(tld);
  url.Port = port;
  return url;
}

// Cut as "127.0" + "0" + "1", the record dials the numeric address 127.0.0.1, which resolves
// without any hosts entry.
address::URL Loopback(std::uint16_t port) { return Record("", "127.0.0", "1", port); }

std::vector<DialTarget> Targets(const std::vector<address::URL>& urls) {
  std::vector<DialTarget> targets;
  for (const address::URL& url : urls) targets.push_back(ToDialTarget(url));
  return targets;
}

using support::LoopbackPort;

// Takes every queued connection and returns how many there were, each checked to have been closed
// by the prober without a byte sent.
int AcceptAllSilent(const LoopbackPort& port) {
  int count = 0;
  for (int conn = port.Accept(); conn >= 0; conn = port.Accept()) {
    char byte;
    EXPECT_EQ(::recv(conn, &byte, 1, 0), 0) << "the probe sent data or left the connection open";
    ::close(conn);
    ++count;
  }
  return count;
}

TEST(DialAddress, ComposesHostAndPort) {
  struct Case {
    address::URL url;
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
  auto response = RunToEnd(PingSingle(Loopback(target.port())));

  ASSERT_TRUE(response.ok()) << response.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(target.port());
  EXPECT_EQ(response->Host, address);
  EXPECT_EQ(response->Port, target.port());
  EXPECT_TRUE(response->Alive);
  EXPECT_GE(response->Ping, 0);
  EXPECT_EQ(AcceptAllSilent(target), 1);
}

TEST(PingSingle, RefusedIsAVerdictNotAnError) {
  LoopbackPort closed(std::nullopt);
  auto response = RunToEnd(PingSingle(Loopback(closed.port())));

  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Host, "127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(response->Port, closed.port());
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
  auto timed_out = RunToEnd(net::DialTcp("127.0.0.1", silent.port(), std::chrono::milliseconds(200)));
  ASSERT_TRUE(timed_out.error.has_value());
  EXPECT_EQ(timed_out.error->Text(), "dial tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout");
  EXPECT_FALSE(timed_out.refused);
  EXPECT_FALSE(timed_out.socket.has_value());

  LoopbackPort closed(std::nullopt);
  auto refused = RunToEnd(net::DialTcp("127.0.0.1", closed.port(), std::chrono::seconds(30)));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": connect: connection refused");
  EXPECT_TRUE(refused.refused);
}

TEST(PingMany, EmptyBatchGivesEmptyList) {
  EXPECT_TRUE(RunToEnd(PingMany(std::vector<DialTarget>{})).empty());
}

TEST(PingMany, SameRecordTwiceIsProbedTwice) {
  LoopbackPort target(16);
  const std::vector<address::URL> urls = {Loopback(target.port()), Loopback(target.port())};
  const auto responses = RunToEnd(PingMany(Targets(urls)));

  ASSERT_EQ(responses.size(), 2u);
  for (const auto& r : responses) {
    EXPECT_EQ(r.Host, "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_TRUE(r.Alive);
  }
  EXPECT_EQ(AcceptAllSilent(target), 2);
}

TEST(PingMany, KeepsVerdictsAndDropsFailures) {
  LoopbackPort live(16);
  LoopbackPort closed(std::nullopt);
  const std::vector<address::URL> urls = {
      Record("", "nosuch", "invalid", 80), Loopback(live.port()), Record("", "127.0.0", "1", 70000),
      Loopback(closed.port())};
  auto responses = RunToEnd(PingMany(Targets(urls)));

  ASSERT_EQ(responses.size(), 2u);
  std::sort(responses.begin(), responses.end(), [](const auto& a, const auto& b) { return a.Alive > b.Alive; });
  EXPECT_EQ(responses[0].Host, "127.0.0.1:" + std::to_string(live.port()));
  EXPECT_TRUE(responses[0].Alive);
  EXPECT_EQ(responses[1].Host, "127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_FALSE(responses[1].Alive);
  EXPECT_EQ(responses[1].Ping, -1);
}

TEST(PingMany, EveryProbeFailingGivesEmptyList) {
  const std::vector<address::URL> urls = {Record("", "nosuch", "invalid", 80), Record("", "127.0.0", "1", 70000),
                                           Record("", "nosuch", "invalid", 80)};
  EXPECT_TRUE(RunToEnd(PingMany(Targets(urls))).empty());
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
  const std::vector<address::URL> urls = {Loopback(slow.port()), Loopback(fast.port())};
  const auto responses = RunToEnd(PingMany(Targets(urls)));
  drain.join();

  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].Port, fast.port());
  EXPECT_EQ(responses[1].Port, slow.port());
  EXPECT_TRUE(responses[1].Alive);
}

// A fault inside one item is a defect of ours, not a verdict on the target: the item is left out
// like a failed probe, but the fault is written to the day log, and the batch answers the rest.
TEST(PingMany, ItemThatFaultsIsLeftOutAndLogged) {
  const logging::test_support::TempLogDir logs;
  LoopbackPort live(16);
  LoopbackPort faulty(16);  // listening, so only the fault keeps its item out of the answer
  LoopbackPort closed(std::nullopt);
  const internal::Connector connect = [&faulty](const std::vector<asio::ip::address>& addresses,
                                                std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    if (port == faulty.port()) throw std::logic_error("connector broke");
    return net::ConnectAny(addresses, port, deadline);
  };
  const std::vector<address::URL> urls = {Loopback(faulty.port()), Loopback(live.port()),
                                           Record("", "nosuch", "invalid", 80), Loopback(closed.port())};
  internal::PingSetup setup;
  setup.connect = connect;
  auto responses = RunToEnd(internal::PingManyWith(Targets(urls), setup));
  const std::string log = logging::test_support::ReadFile(logs / logging::DayLogFileName());

  std::vector<std::uint16_t> answered;
  for (const auto& r : responses) answered.push_back(static_cast<std::uint16_t>(r.Port));
  std::sort(answered.begin(), answered.end());
  std::vector<std::uint16_t> expected = {live.port(), closed.port()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(AcceptAllSilent(faulty), 0);
  // The fault's entry and nothing for the failed lookup: its two lines are the whole log.
  EXPECT_TRUE(log.find("][ERROR] Error occurred (code: 7FQ2KX9T"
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
  std::vector<address::URL> urls;
  for (const char* name : {"a", "b", "hangs", "c", "d"}) urls.push_back(Record(name, "example", "com", target.port()));
  auto responses = RunToEnd(internal::PingManyWith(Targets(urls), setup));

  std::vector<std::string> hosts;
  for (const auto& r : responses) {
    hosts.push_back(r.Host);
    EXPECT_TRUE(r.Alive) << r.Host;
    // The reported time is the item's own lookup plus its connection, never its wait for the lane.
    EXPECT_GE(r.Ping, 300) << r.Host;
    EXPECT_LT(r.Ping, 1000) << r.Host;
  }
  const std::string port = ":" + std::to_string(target.port());
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example.com" + port, "b.example.com" + port,
                                             "c.example.com" + port, "d.example.com" + port}));
  EXPECT_EQ(AcceptAllSilent(target), 4);
}

// With detail a batch answers every item: a verdict with where it dialled and phases that add up
// to its Ping, a failure with its phase and the text PingSingle would have failed with.
TEST(PingMany, WithDetailEveryItemIsAnswered) {
  LoopbackPort live(16);
  LoopbackPort closed(std::nullopt);
  const net::Resolver resolve = [](const std::string& name) -> base::Result<std::vector<asio::ip::address>> {
    if (name == "gone.example.com") return base::Error("lookup gone.example.com: no such host");
    return std::vector{asio::ip::make_address("127.0.0.1")};
  };
  internal::PingSetup setup{net::ConnectAny, resolve, std::chrono::seconds(30), 4};
  const std::vector<address::URL> urls = {Record("a", "example", "com", live.port()),
                                          Record("b", "example", "com", closed.port()),
                                          Record("gone", "example", "com", 80), Record("c", "example", "com", 70000)};
  const auto responses = RunToEnd(internal::PingManyWith(Targets(urls), setup, true));
  ASSERT_EQ(responses.size(), 4u);
  std::map<std::string, const wire::PingResponse*> by_host;
  for (const auto& r : responses) {
    ASSERT_NE(r.detail, nullptr) << r.Host;
    by_host[r.Host] = &r;
    const base::PhaseTimes& times = r.detail->connection.times;
    std::int64_t sum = 0;
    for (const std::int64_t micros : times.micros) sum += micros > 0 ? micros : 0;
    EXPECT_EQ(sum, times.total) << r.Host;
  }
  const auto& alive = *by_host["a.example.com:" + std::to_string(live.port())];
  EXPECT_TRUE(alive.Alive);
  EXPECT_EQ(alive.Ping, alive.detail->connection.times.total / 1000);
  EXPECT_EQ(alive.detail->connection.address, "127.0.0.1");
  EXPECT_TRUE(alive.detail->connection.times.Ran(base::ProbePhase::kDns));
  EXPECT_TRUE(alive.detail->connection.attempts.empty());

  const auto& refused = *by_host["b.example.com:" + std::to_string(closed.port())];
  EXPECT_EQ(refused.Ping, -1);
  EXPECT_FALSE(refused.detail->failure.failed);
  ASSERT_EQ(refused.detail->connection.attempts.size(), 1u);
  EXPECT_EQ(refused.detail->connection.attempts[0].error,
            "dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": connect: connection refused");

  const struct {
    std::string host;
    base::ProbePhase phase;
    std::string error;
  } failed[] = {{"gone.example.com:80", base::ProbePhase::kDns, "dial tcp: lookup gone.example.com: no such host"},
                {"c.example.com:70000", base::ProbePhase::kParse, "dial tcp: address 70000: invalid port"}};
  for (const auto& f : failed) {
    ASSERT_TRUE(by_host.count(f.host)) << f.host;
    const auto& r = *by_host[f.host];
    EXPECT_FALSE(r.Alive);
    EXPECT_EQ(r.Ping, 0);
    EXPECT_TRUE(r.detail->failure.failed) << f.host;
    EXPECT_EQ(r.detail->failure.phase, f.phase) << f.host;
    EXPECT_EQ(r.detail->failure.error, f.error) << f.host;
    EXPECT_EQ(r.detail->connection.address, "") << f.host;
  }
  EXPECT_EQ(AcceptAllSilent(live), 1);
}

// A batch far larger than its window: every item is probed and answered, but no more than the
// window are ever under way at once, however long each attempt takes.
TEST(PingMany, ItemsBeyondTheWindowWaitTheirTurn) {
  constexpr int kItems = 3000;
  std::atomic<int> live{0};
  std::atomic<int> most_live{0};
  const internal::Connector connect = [&](const std::vector<asio::ip::address>&, std::uint16_t,
                                          std::chrono::steady_clock::time_point) -> asio::awaitable<net::DialResult> {
    const int now = ++live;
    for (int seen = most_live; now > seen && !most_live.compare_exchange_weak(seen, now);) {
    }
    // Long enough that many attempts overlap however slowly they start (a sanitizer build on a busy
    // machine starts one every few tens of microseconds).
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
    --live;
    net::DialResult refused;
    refused.error.emplace("connection refused");
    refused.refused = true;
    co_return refused;
  };
  internal::PingSetup setup;
  setup.connect = connect;
  setup.window = 1100;
  std::vector<DialTarget> targets;
  for (int i = 0; i < kItems; ++i) targets.push_back(DialTarget{"127.0.0.1", 1 + i % 100});
  const auto responses = RunToEnd(internal::PingManyWith(std::move(targets), setup));

  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kItems));
  for (const auto& r : responses) EXPECT_FALSE(r.Alive);
  EXPECT_LE(most_live, 1100);
  EXPECT_GT(most_live, 100);
}

}  // namespace
}  // namespace hostprobe::probe

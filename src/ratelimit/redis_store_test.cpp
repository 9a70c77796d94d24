// The Redis store against a scripted peer on a loopback port: what it sends, and what it does when
// the peer answers late, wrongly, too much, or goes away and comes back.
#include "ratelimit/redis_store.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logging/logging_testutil.h"
#include "metrics/metrics.h"
#include "ratelimit/fallback_store.h"
#include "ratelimit/memory_store.h"
#include "support/resp_peer.h"
#include "support/run_to_end.h"

namespace hostprobe::ratelimit {
namespace {

using namespace std::chrono_literals;
using support::CountReply;
using support::RespPeer;
using support::RespReply;

constexpr auto kTimeout = 50ms;

// Waits for a state the store reaches on its own thread; a generous limit only ends a test that
// would otherwise hang.
bool Eventually(const std::function<bool()>& reached) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

RedisEndpoint Endpoint(const RespPeer& peer) {
  RedisEndpoint e;
  e.host = "127.0.0.1";
  e.port = peer.port();
  return e;
}

// A store on an io_context of its own thread, as the service runs it, with the log in a directory
// of the test's own.
class RedisStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { StopAll(); }

  std::shared_ptr<RedisStore> Start(RedisEndpoint endpoint) {
    auto store = RedisStore::Start(io_, std::move(endpoint), kTimeout);
    stores_.push_back(store);
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    return store;
  }
  std::shared_ptr<RedisStore> StartUp(const RespPeer& peer) {
    auto store = Start(Endpoint(peer));
    EXPECT_TRUE(Eventually([&] { return store->Up(); })) << "never connected";
    return store;
  }
  static std::optional<Decision> Count(WindowStore& store, const std::string& key = "192.0.2.1") {
    return support::RunToEnd(store.Count(key));
  }
  void StopAll() {
    for (const auto& store : stores_) store->Stop();
    stores_.clear();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Lines of the severity log holding `text`.
  std::vector<std::string> LogLinesWith(std::string_view text) const {
    std::vector<std::string> found;
    if (!std::filesystem::is_directory(logs_.logs())) return found;
    for (const auto& e : std::filesystem::directory_iterator(logs_.logs())) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
    }
    return found;
  }
  // The whole log, for a failure's message.
  std::string AllLines() const {
    std::string all;
    for (const std::string& line : LogLinesWith("")) all += line + "\n";
    return all;
  }
  std::string Outage(const RespPeer& peer, std::string_view reason) const {
    return "[WARNING] Rate-limit windows in Redis at 127.0.0.1:" + std::to_string(peer.port()) +
           "/0 are unavailable (" + std::string(reason) + "); counting in memory until it is back";
  }
  std::string BackAgain(const RespPeer& peer) const {
    return "[INFO] Rate-limit windows are shared in Redis at 127.0.0.1:" + std::to_string(peer.port()) + "/0 again";
  }

  logging::test_support::TempLogDir logs_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<RedisStore>> stores_;
};

// Answers every count with the script's two integers; the first `bad` counts get `first` instead.
RespPeer::Script CountsAfter(int bad, RespReply first, std::atomic<int>& counts) {
  return support::AnswerSetup([bad, first, &counts](const std::vector<std::string>& command) -> RespReply {
    if (command.front() != "EVALSHA") return {"-ERR unknown command\r\n"};
    return ++counts <= bad ? first : RespReply{CountReply(counts, 9400)};
  });
}

TEST_F(RedisStoreTest, SetsUpTheConnectionThenCountsWithTheScript) {
  std::vector<std::vector<std::string>> seen;
  std::mutex seen_mutex;
  RespPeer peer(support::AnswerSetup([&](const std::vector<std::string>& command) -> RespReply {
    std::lock_guard lock(seen_mutex);
    seen.push_back(command);
    return {CountReply(3, 7500)};
  }));
  RedisEndpoint endpoint = Endpoint(peer);
  endpoint.user = "fleet";
  endpoint.password = "p@ss:w/rd";
  endpoint.db = 2;
  auto store = Start(endpoint);
  ASSERT_TRUE(Eventually([&] { return store->Up(); }));
  const std::optional<Decision> d = Count(*store, "203.0.113.4");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->admitted);
  EXPECT_EQ(d->remaining, 7);
  EXPECT_EQ(d->reset_in, 8u);
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{"AUTH", "SELECT", "SCRIPT", "PING", "EVALSHA"}));
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 5u);
  EXPECT_EQ(seen[0][2], "1");
  EXPECT_EQ(seen[0][3], "hostprobe:rl:203.0.113.4");
  EXPECT_EQ(seen[0][4], "10000");
}

// Past the time-out the fallback rule counts in memory, and a Redis that has said nothing for that
// long is treated as away until a new connection is set up.
TEST_F(RedisStoreTest, LateReplyFallsBackToMemoryAndStartsAnOutage) {
  std::atomic<int> counts{0};
  RespPeer peer(CountsAfter(1, RespReply{"", true, CountReply(1, 10000)}, counts));
  auto redis = StartUp(peer);
  std::atomic<std::uint32_t> clock{1'765'550'000};
  FallbackStore store(redis, std::make_shared<MemoryStore>(clock));
  const auto fallbacks = metrics::Global().rate_limit_fallbacks.Value();

  const std::optional<Decision> late = Count(store);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->remaining, 9) << "counted in memory";
  EXPECT_EQ(late->reset_in, 10u);
  EXPECT_EQ(metrics::Global().rate_limit_fallbacks.Value(), fallbacks + 1);
  ASSERT_TRUE(Eventually([&] { return !redis->Up(); }));
  EXPECT_EQ(LogLinesWith(Outage(peer, "no answer within 50ms")).size(), 1u);

  peer.Release();  // the reply comes, on a connection the store has already left
  ASSERT_TRUE(Eventually([&] { return redis->Up(); }));
  EXPECT_EQ(peer.served(), 2);
  const std::optional<Decision> shared = Count(store);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->remaining, 8) << "the second count, as Redis answered it";
  EXPECT_EQ(metrics::Global().rate_limit_fallbacks.Value(), fallbacks + 1);
  EXPECT_EQ(LogLinesWith(BackAgain(peer)).size(), 1u);
}

TEST_F(RedisStoreTest, ReplyBegunAndNotFinishedInTimeEndsTheConnection) {
  std::atomic<int> counts{0};
  RespPeer peer(CountsAfter(1, RespReply{"*2\r\n:1\r\n", true, ":10000\r\n"}, counts));
  auto redis = StartUp(peer);
  EXPECT_FALSE(Count(*redis).has_value());
  ASSERT_TRUE(Eventually([&] { return !redis->Up(); }));
  EXPECT_EQ(LogLinesWith(Outage(peer, "reply not complete within 50ms")).size(), 1u);
  peer.Release();
  ASSERT_TRUE(Eventually([&] { return redis->Up(); }));
  EXPECT_TRUE(Count(*redis).has_value());
}

TEST_F(RedisStoreTest, WrongRepliesEndTheConnectionUntilANewOneIsSetUp) {
  const struct {
    const char* name;
    const char* reply;
    const char* reason;
  } cases[] = {
      {"not RESP", "%%%garbage\r\n", "Protocol error, got \"%\" as reply type byte"},
      {"error", "-NOSCRIPT No matching script\r\n", "NOSCRIPT No matching script"},
      {"status", "+OK\r\n", "unexpected reply to the count"},
      {"texts", "*2\r\n$1\r\n1\r\n$1\r\n2\r\n", "unexpected reply to the count"},
      {"one integer", ":1\r\n", "unexpected reply to the count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> counts{0};
    RespPeer peer(CountsAfter(1, RespReply{c.reply}, counts));
    auto redis = StartUp(peer);
    EXPECT_FALSE(Count(*redis).has_value());
    ASSERT_TRUE(Eventually([&] { return !redis->Up(); }));
    EXPECT_EQ(LogLinesWith(Outage(peer, c.reason)).size(), 1u) << AllLines();
    ASSERT_TRUE(Eventually([&] { return redis->Up(); }));
    const std::optional<Decision> d = Count(*redis);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->remaining, 8);
    EXPECT_EQ(peer.served(), 2);
  }
}

TEST_F(RedisStoreTest, OutageAnswersNothingAtOnceAndLogsOnceUntilRedisIsBack) {
  std::atomic<int> counts{0};
  RespPeer peer(CountsAfter(0, {}, counts));
  auto redis = StartUp(peer);
  ASSERT_TRUE(Count(*redis).has_value());

  peer.SetRefusing(true);
  ASSERT_TRUE(Eventually([&] { return !redis->Up(); }));
  EXPECT_FALSE(Count(*redis).has_value());
  // Reconnections that fail belong to the same outage.
  ASSERT_TRUE(Eventually([&] { return peer.refused() >= 2; }));
  EXPECT_EQ(counts.load(), 1) << "nothing is sent while Redis is away";

  peer.SetRefusing(false);
  ASSERT_TRUE(Eventually([&] { return redis->Up(); }));
  const std::optional<Decision> d = Count(*redis);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->remaining, 8);
  EXPECT_EQ(LogLinesWith("[WARNING] Rate-limit windows in Redis").size(), 1u);
  EXPECT_EQ(LogLinesWith(Outage(peer, "Server closed the connection")).size(), 1u);
  EXPECT_EQ(LogLinesWith("[INFO] Rate-limit windows are shared").size(), 1u);
  EXPECT_EQ(LogLinesWith(BackAgain(peer)).size(), 1u);
}

// A reply past the bound ends the connection before the store holds much more than the bound,
// however much the peer sends: one read (16 KiB in hiredis) is all it may run over.
TEST_F(RedisStoreTest, OversizedRepliesEndTheConnectionAtTheBound) {
  constexpr std::size_t kOneRead = 16 * 1024;
  const std::string chunk(60'000, 'y');
  const struct {
    const char* name;
    RespReply reply;
  } cases[] = {
      {"bulk text of 9 GB, streamed", RespReply{"$9000000000\r\n", false, "", 10'000'000}},
      {"array of a million", RespReply{"*1000000\r\n", false, "", 4'000'000}},
      {"two texts, each under the bound", RespReply{"*2\r\n$60000\r\n" + chunk + "\r\n$60000\r\n" + chunk + "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> counts{0};
    RespPeer peer(CountsAfter(1, c.reply, counts));
    auto redis = StartUp(peer);
    EXPECT_FALSE(Count(*redis).has_value());
    ASSERT_TRUE(Eventually([&] { return !redis->Up(); }));
    EXPECT_EQ(LogLinesWith(Outage(peer, "reply larger than 65536 bytes")).size(), 1u);
    EXPECT_LE(redis->LargestReplyBytes(), RedisStore::kMostReplyBytes + kOneRead);
    ASSERT_TRUE(Eventually([&] { return redis->Up(); }));
    EXPECT_TRUE(Count(*redis).has_value());
  }
}

TEST(DecisionFrom, SameHeadersAsTheMemoryStore) {
  const struct {
    SharedWindow window;
    bool admitted;
    std::int64_t remaining;
    std::uint64_t reset;
  } cases[] = {
      {{1, 10000}, true, 9, 10}, {{2, 9999}, true, 8, 10}, {{10, 9001}, true, 0, 10},
      {{11, 9000}, false, -1, 9}, {{12, 1}, false, -2, 1},  {{5, 0}, true, 5, 1},
      {{5, 20000}, true, 5, 10},
  };
  for (const auto& c : cases) {
    const Decision d = DecisionFrom(c.window);
    EXPECT_EQ(d.admitted, c.admitted) << c.window.hits << "/" << c.window.ttl_ms;
    EXPECT_EQ(d.remaining, c.remaining) << c.window.hits << "/" << c.window.ttl_ms;
    EXPECT_EQ(d.reset_in, c.reset) << c.window.hits << "/" << c.window.ttl_ms;
  }
}

}  // namespace
}  // namespace hostprobe::ratelimit

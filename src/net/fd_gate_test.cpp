#include "net/fd_gate.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "exec/lookup_threads.h"

namespace hostprobe::net {
namespace {

namespace asio = boost::asio;

TEST(DescriptorGateTest, GrantsUpToCapacityThenQueuesFirstComeFirstServed) {
  asio::io_context io;
  DescriptorGate gate(2);
  std::vector<std::optional<DescriptorGate::Permit>> held(5);
  std::vector<int> granted;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          held[i].emplace(co_await gate.Acquire());
          granted.push_back(i);
        },
        asio::detached);
  }
  // Waiters count as pending work, so run() would wait for them: poll() runs what is ready.
  io.poll();
  EXPECT_EQ(granted, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate.InUse(), 2u);

  held[1].reset();
  io.poll();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.InUse(), 2u);

  held[0].reset();
  held[2].reset();
  io.poll();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.InUse(), 2u);

  held[3].reset();
  held[4].reset();
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(DescriptorGateTest, PermitReleasesExactlyOnceWhenMoved) {
  asio::io_context io;
  DescriptorGate gate(3);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        DescriptorGate::Permit a = co_await gate.Acquire();
        DescriptorGate::Permit b = co_await gate.Acquire();
        EXPECT_EQ(gate.InUse(), 2u);
        DescriptorGate::Permit moved(std::move(a));
        EXPECT_EQ(gate.InUse(), 2u);
        b = std::move(moved);  // b's own slot is given back, moved's passes to b
        EXPECT_EQ(gate.InUse(), 1u);
        DescriptorGate::Permit empty;
        b = std::move(empty);
        EXPECT_EQ(gate.InUse(), 0u);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(DescriptorGateTest, NeverExceedsCapacityUnderManyThreads) {
  asio::io_context io;
  DescriptorGate gate(3);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto permit = co_await gate.Acquire();
          const int now = ++holders;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Hold the slot across a suspension so that others really have to wait.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --holders;
          ++finished;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(gate.InUse(), 0u);
}

// Each kind keeps what the other may not take: a batch holding every outbound slot leaves room for
// connections, a flood of connections leaves room for probes, and a connection that ends lets a
// waiting probe go on.
TEST(DescriptorGateTest, AcceptedConnectionsAndOutboundSocketsEachKeepTheirShare) {
  asio::io_context io;
  DescriptorGate gate(6, 2);
  std::vector<DescriptorGate::Permit> outbound;
  int waiting_done = 0;
  auto take = [&]() -> asio::awaitable<void> {
    outbound.push_back(co_await gate.Acquire());
    ++waiting_done;
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, take(), asio::detached);
  io.poll();
  EXPECT_EQ(outbound.size(), 4u) << "outbound stops at capacity less the connections' share";

  std::vector<DescriptorGate::Permit> accepted;
  for (int i = 0; i < 2; ++i) {
    auto p = gate.TryAcquireAccepted();
    ASSERT_TRUE(p.has_value()) << i;
    accepted.push_back(std::move(*p));
  }
  EXPECT_FALSE(gate.TryAcquireAccepted().has_value()) << "capacity reached";
  EXPECT_EQ(gate.InUse(), 6u);

  outbound.erase(outbound.begin(), outbound.begin() + 3);
  io.poll();
  EXPECT_EQ(waiting_done, 5) << "the waiter takes a freed slot";
  EXPECT_EQ(gate.InUse(), 4u);
  for (int i = 0; i < 2; ++i) {
    auto p = gate.TryAcquireAccepted();
    ASSERT_TRUE(p.has_value()) << i;
    accepted.push_back(std::move(*p));
  }
  EXPECT_FALSE(gate.TryAcquireAccepted().has_value()) << "connections stop at capacity less the probes' share";

  outbound.clear();
  accepted.clear();
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(DescriptorGateTest, SharedGateLeavesAReserveBelowTheOpenFileLimit) {
  // The server's own descriptors, and a resolver socket for every lookup thread.
  const std::size_t kReserve = 1024 + exec::kLookupThreads;
  RaiseOpenFileLimit();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  const std::size_t expected =
      limit.rlim_cur == RLIM_INFINITY
          ? DescriptorGate::Shared().Capacity()
          : std::max<std::size_t>(limit.rlim_cur > kReserve ? limit.rlim_cur - kReserve : 0, 64);
  EXPECT_EQ(DescriptorGate::Shared().Capacity(), expected);
  EXPECT_EQ(&DescriptorGate::Shared(), &DescriptorGate::Shared());
}

}  // namespace
}  // namespace hostprobe::net

#include "exec/task_group.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/error.h"

namespace hostprobe::exec {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Yield(int turns) {
  for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What one test's tasks record. Guarded by `mutex`: on two threads, tasks and faults overlap.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Finishes after `turns` turns of the event loop; throws instead of finishing when `fault` is set.
asio::awaitable<void> Item(Journal& journal, std::string name, int turns, bool fault) {
  co_await Yield(turns);
  if (fault) throw std::runtime_error(name + " broke");
  journal.Add(name);
}

TEST(TaskGroupTest, FaultedItemIsReportedAndTheOthersFinishInFinishingOrder) {
  struct Case {
    std::string name;
    int turns;
    bool fault;
  };
  const Case cases[] = {
      {"slow", 12, false}, {"broken-late", 8, true}, {"fast", 0, false}, {"broken-early", 0, true}, {"middle", 4, false},
  };
  asio::io_context io;
  Journal journal;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor,
                        [&](std::exception_ptr fault) { journal.Add("fault: " + TaskGroup::FaultText(fault)); });
        for (const Case& c : cases) group.Spawn(Item(journal, c.name, c.turns, c.fault));
        co_await group.Wait();
        journal.Add("resumed");
      },
      asio::detached);
  io.run();

  EXPECT_EQ(journal.events, (std::vector<std::string>{"fast", "fault: broken-early broke", "middle",
                                                      "fault: broken-late broke", "slow", "resumed"}));
}

// Items of a batch may be started while earlier ones have already finished (as lookups return): a
// count that touched zero in between must not let the waiter through early.
TEST(TaskGroupTest, WaitCoversItemsStartedAfterOthersFinished) {
  asio::io_context io;
  Journal journal;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor, [&](std::exception_ptr) { journal.Add("fault"); });
        group.Spawn(Item(journal, "first", 0, false));
        co_await Yield(3);
        journal.Add("spawning second");
        group.Spawn(Item(journal, "second", 5, false));
        co_await group.Wait();
        journal.Add("resumed");
      },
      asio::detached);
  io.run();

  EXPECT_EQ(journal.events, (std::vector<std::string>{"first", "spawning second", "second", "resumed"}));
}

TEST(TaskGroupTest, EmptyGroupResumesAtOnce) {
  asio::io_context io;
  bool resumed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor, [](std::exception_ptr) {});
        co_await group.Wait();
        resumed = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(resumed);
}

// On two threads, finishes and faults race with each other and with the waiter parking itself.
TEST(TaskGroupTest, EveryItemIsAccountedForOnTwoThreads) {
  constexpr int kItems = 400;
  asio::io_context io;
  Journal journal;
  int faults = 0;  // only touched by the fault handler, under journal.mutex
  std::size_t seen_when_resumed = 0;
  int faults_when_resumed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor, [&](std::exception_ptr) {
          std::lock_guard lock(journal.mutex);
          ++faults;
        });
        for (int i = 0; i < kItems; ++i) group.Spawn(Item(journal, std::to_string(i), i % 7, i % 5 == 0));
        co_await group.Wait();
        std::lock_guard lock(journal.mutex);
        seen_when_resumed = journal.events.size();
        faults_when_resumed = faults;
      },
      asio::detached);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();

  EXPECT_EQ(faults_when_resumed, kItems / 5);
  EXPECT_EQ(seen_when_resumed, static_cast<std::size_t>(kItems - kItems / 5));
}

// A batch admitted through Room never has more than its window running, on two threads, and every
// item still runs, faulted ones included; places held for several items count until they start.
TEST(TaskGroupTest, RoomKeepsABatchWithinItsWindow) {
  constexpr int kItems = 400;
  constexpr std::size_t kWindow = 16;
  asio::io_context io;
  std::atomic<int> live{0};
  std::atomic<int> most_live{0};
  std::atomic<int> finished{0};
  std::size_t running_after = 1;
  auto item = [&](int turns, bool fault) -> asio::awaitable<void> {
    const int now = ++live;
    for (int seen = most_live; now > seen && !most_live.compare_exchange_weak(seen, now);) {
    }
    co_await Yield(turns);
    --live;
    ++finished;
    if (fault) throw std::runtime_error("broke");
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor, [](std::exception_ptr) {});
        for (int i = 0; i < kItems;) {
          const int n = i % 5 == 0 ? 4 : 1;  // places held for several items, spawned one by one
          co_await group.Room(kWindow, n);
          for (int end = i + n; i < end; ++i) group.Spawn(item(i % 9, i % 11 == 0));
        }
        co_await group.Wait();
        running_after = group.Running();
      },
      asio::detached);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();

  EXPECT_EQ(finished, kItems);
  EXPECT_LE(most_live, static_cast<int>(kWindow));
  EXPECT_GT(most_live, 1);
  EXPECT_EQ(running_after, 0u);
}

TEST(TaskGroupTest, FaultTextNamesWhatWasThrown) {
  struct Case {
    std::exception_ptr fault;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("bad state")), "bad state"},
      {std::make_exception_ptr(std::out_of_range("vector::_M_range_check")), "vector::_M_range_check"},
      {std::make_exception_ptr(base::Error("lookup x: i/o timeout")), "lookup x: i/o timeout"},
      {std::make_exception_ptr(42), "unknown fault"},
  };
  for (const Case& c : cases) EXPECT_EQ(TaskGroup::FaultText(c.fault), c.text);
}

}  // namespace
}  // namespace hostprobe::exec

#include "exec/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_to_end.h"

namespace hostprobe::exec {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using support::RunOn;

TEST(RunBlockingTest, DeliversTheResultOnTheCallersThread) {
  asio::io_context io;
  std::thread::id worker;
  std::thread::id resumed_on;
  std::string result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto fn = [&worker] {
          worker = std::this_thread::get_id();
          return std::string("done");
        };
        result = co_await RunBlocking(std::move(fn));
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  RunOn(io, 1);
  EXPECT_EQ(result, "done");
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(RunBlockingTest, RethrowsWhatTheFunctionThrowsInTheCaller) {
  asio::io_context io;
  std::string caught;
  std::string caught_with_deadline;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await RunBlocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        try {
          co_await RunBlocking([]() -> int { throw std::runtime_error("late boom"); }, 1h);
        } catch (const std::runtime_error& e) {
          caught_with_deadline = e.what();
        }
      },
      asio::detached);
  RunOn(io, 1);
  EXPECT_EQ(caught, "boom");
  EXPECT_EQ(caught_with_deadline, "late boom");
}

TEST(RunBlockingTest, DeadlineFormDeliversAResultThatComesInTime) {
  asio::io_context io;
  std::optional<int> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await RunBlocking([] { return 42; }, 1h); }, asio::detached);
  // An hour-long deadline must not keep the io_context busy once the answer is in.
  RunOn(io, 1);
  EXPECT_EQ(result, 42);
}

TEST(RunBlockingTest, DeadlineAbandonsACallThatOutlivesIt) {
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  bool resumed = false;
  std::optional<int> result = 7;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The call cannot end before the test releases it, which happens only after the caller has
        // been resumed: the caller's answer can only come from the deadline.
        auto blocked = [released, finished] {
          released.wait();
          finished->store(true);
          return 1;
        };
        result = co_await RunBlocking(std::move(blocked), 5ms);
        resumed = true;
        release.set_value();
      },
      asio::detached);
  RunOn(io, 1);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(result, std::nullopt);
  // The abandoned call ran to its end on the pool; run() returned only after its dropped answer.
  EXPECT_TRUE(finished->load());
}

TEST(RunBlockingTest, ManyParallelCallsOnAMultiThreadedContextAllFinish) {
  asio::io_context io;
  constexpr int kCalls = 200;
  std::atomic<int> sum{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          int v = 0;
          if (i % 2 == 0) {
            v = co_await RunBlocking([i] { return i; });
          } else {
            auto r = co_await RunBlocking([i] { return i; }, 1h);
            v = r.value_or(-1'000'000);
          }
          sum += v;
          ++done;
        },
        asio::detached);
  }
  RunOn(io, 4);
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(sum.load(), kCalls * (kCalls - 1) / 2);
}

}  // namespace
}  // namespace hostprobe::exec

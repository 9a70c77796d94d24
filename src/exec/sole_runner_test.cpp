#include "exec/sole_runner.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "exec/batch_threads.h"
#include "exec/task_group.h"

namespace hostprobe::exec {
namespace {

namespace asio = boost::asio;

TEST(SoleRunner, MarksOnlyItsContextOnItsThreadWhileItLives) {
  asio::io_context mine;
  asio::io_context other;
  const asio::any_io_executor executor = mine.get_executor();
  EXPECT_FALSE(RunsAlone(executor));
  {
    SoleRunner alone(mine);
    EXPECT_TRUE(RunsAlone(executor));
    EXPECT_FALSE(RunsAlone(other.get_executor()));
    bool elsewhere = true;
    std::thread([&] { elsewhere = RunsAlone(executor); }).join();
    EXPECT_FALSE(elsewhere);
    {
      // A context run from inside another's handler, as a test may do, and then the outer again.
      SoleRunner inner(other);
      EXPECT_TRUE(RunsAlone(other.get_executor()));
      EXPECT_FALSE(RunsAlone(executor));
    }
    EXPECT_TRUE(RunsAlone(executor));
  }
  EXPECT_FALSE(RunsAlone(executor));
}

// A batch deals its shares out over the batch threads, each of which runs its context alone, and a
// share's own tasks stay on the thread it runs on; a group started elsewhere keeps everything
// where it runs.
TEST(BatchThreads, SharesAreDealtOverThreadsAndTheirTasksStayOnTheirThread) {
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int alone = 0;
    int ran = 0;
    int moved = 0;  // tasks that ran on another thread than the share that started them
  };
  auto task = [](Seen& s, std::thread::id parent) -> asio::awaitable<void> {
    const bool alone = RunsAlone(co_await asio::this_coro::executor);
    std::lock_guard lock(s.mutex);
    s.alone += alone;
    ++s.ran;
    s.moved += std::this_thread::get_id() != parent;
    s.threads.insert(std::this_thread::get_id());
  };
  auto share = [task](TaskGroup& group, Seen& s) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) group.Spawn(task(s, std::this_thread::get_id()));
    co_return;
  };
  auto run_batch = [share](asio::any_io_executor where, Seen& seen) -> asio::awaitable<void> {
    TaskGroup group(where, [](std::exception_ptr) {});
    for (int i = 0; i < 16; ++i) group.Deal(share(group, seen));
    co_await group.Wait();
  };

  Seen on_batch;
  const asio::any_io_executor batch = NextBatchExecutor();
  asio::co_spawn(batch, run_batch(batch, on_batch), asio::use_future).get();
  EXPECT_EQ(on_batch.ran, 64);
  EXPECT_EQ(on_batch.alone, 64);
  EXPECT_EQ(on_batch.moved, 0);
  EXPECT_GE(on_batch.threads.size(), 2u);

  Seen on_own;
  asio::io_context io;
  auto done = asio::co_spawn(io, run_batch(io.get_executor(), on_own), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(on_own.ran, 64);
  EXPECT_EQ(on_own.alone, 0);
  EXPECT_EQ(on_own.moved, 0);
  EXPECT_EQ(on_own.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace hostprobe::exec

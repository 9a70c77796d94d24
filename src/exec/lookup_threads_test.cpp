#include "exec/lookup_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <gtest/gtest.h>

namespace hostprobe::exec {
namespace {

using namespace std::chrono_literals;

// Lookups in flight scale with the batch: 1,100 jobs that each wait until all have started can only
// finish if that many run at once. A pool too small would leave them waiting out their timeout.
TEST(LookupThreadsTest, ThousandsOfJobsRunAtOnce) {
  constexpr std::size_t kJobs = 1100;
  static_assert(kJobs <= kLookupThreads);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  std::size_t met_all = 0;
  std::size_t finished = 0;
  for (std::size_t i = 0; i < kJobs; ++i) {
    RunOnLookupThread([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      if (changed.wait_for(lock, 60s, [&] { return started == kJobs; })) ++met_all;
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished == kJobs; });
  EXPECT_EQ(met_all, kJobs);
  EXPECT_LE(LookupThreadCount(), kLookupThreads);
  EXPECT_GE(LookupThreadCount(), kJobs);
}

// A job that throws ends neither its thread's service nor the jobs queued behind it.
TEST(LookupThreadsTest, AThrowingJobLeavesTheOthersRunning) {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  RunOnLookupThread([] { throw 42; });
  for (int i = 0; i < 10; ++i) {
    RunOnLookupThread([&] {
      std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return done == 10; }));
}

}  // namespace
}  // namespace hostprobe::exec

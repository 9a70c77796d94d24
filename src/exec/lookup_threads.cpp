#include "exec/lookup_threads.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>

#include "exec/blocking_pool.h"

namespace hostprobe::exec {
namespace {

// getaddrinfo needs a few kilobytes of stack (glibc keeps its query and answer buffers at 2 KB and
// grows them on the heap); a quarter of a megabyte leaves room for an NSS module loaded on first
// use. The default 8 MB would reserve 16 GB of address space for the cap.
constexpr std::size_t kStackBytes = 256 * 1024;

// Long enough that the parse of a batch and its probes, a moment later, reuse one set of threads.
constexpr std::chrono::seconds kLinger{30};

// `mutex` guards every member; it is never held while a job runs.
struct Threads {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<LookupJob>> jobs;  // not yet started, oldest first
  std::size_t alive = 0;
  std::size_t idle = 0;  // alive threads waiting for a job
};

Threads& Shared() {
  static auto* threads = new Threads;  // never destroyed: a thread may sit in a lookup at exit
  return *threads;
}

void RunGuarded(std::unique_ptr<LookupJob> job) {
  // The top of a background thread: a fault here has no caller to reach, and the job's own
  // waiters are the job's business.
  try {
    job->Run();
  } catch (...) {
  }
}

void* Serve(void*) {
  Threads& t = Shared();
  std::unique_lock lock(t.mutex);
  for (;;) {
    if (t.jobs.empty()) {
      ++t.idle;
      const bool woken = t.wake.wait_for(lock, kLinger, [&t] { return !t.jobs.empty(); });
      --t.idle;
      if (!woken) {
        --t.alive;
        return nullptr;
      }
    }
    std::unique_ptr<LookupJob> job = std::move(t.jobs.front());
    t.jobs.pop_front();
    lock.unlock();
    RunGuarded(std::move(job));
    lock.lock();
  }
}

bool StartThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t id;
  const bool started = pthread_create(&id, &attr, Serve, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

// Takes the oldest queued job, if any, and runs it on the calling thread.
void RunOneQueued() {
  Threads& t = Shared();
  std::unique_ptr<LookupJob> job;
  {
    std::lock_guard lock(t.mutex);
    if (t.jobs.empty()) return;
    job = std::move(t.jobs.front());
    t.jobs.pop_front();
  }
  RunGuarded(std::move(job));
}

}  // namespace

void RunOnLookupThread(std::unique_ptr<LookupJob> job) {
  Threads& t = Shared();
  {
    std::lock_guard lock(t.mutex);
    t.jobs.push_back(std::move(job));
    // Idle threads already woken but not yet running count as taken by the jobs in front.
    if (t.jobs.size() <= t.idle || t.alive >= kLookupThreads) {
      t.wake.notify_one();
      return;
    }
    ++t.alive;
  }
  if (StartThread()) return;
  // Out of threads (memory, a process limit): the job still runs, on the shared blocking pool,
  // so that its waiters hear back; the threads alive meanwhile take the others.
  {
    std::lock_guard lock(t.mutex);
    --t.alive;
  }
  boost::asio::post(detail::BlockingPool(), [] { RunOneQueued(); });
}

std::size_t LookupThreadCount() {
  Threads& t = Shared();
  std::lock_guard lock(t.mutex);
  return t.alive;
}

}  // namespace hostprobe::exec

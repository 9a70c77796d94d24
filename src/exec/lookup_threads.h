// The threads that run blocking name lookups (getaddrinfo). A lookup spends its time waiting for a
// name server, not computing, so a batch of names is looked up side by side on as many threads as
// it has lookups in flight, up to a cap; the threads are created on demand and end after a while
// without work, so an idle service holds none.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace hostprobe::exec {

// Most lookup threads alive at once in the process. Each busy one holds a resolver socket, which
// the descriptor gate keeps a reserve for (fd_gate.cpp).
inline constexpr std::size_t kLookupThreads = 2048;

// Work for a lookup thread. Run must not throw; what it throws anyway is dropped.
class LookupJob {
 public:
  virtual ~LookupJob() = default;
  virtual void Run() = 0;
};

// Runs job on a lookup thread: an idle one, else a new one while fewer than kLookupThreads are
// alive, else the first to come free (jobs start first come first served). Never blocks on a
// lookup. Thread-safe.
void RunOnLookupThread(std::unique_ptr<LookupJob> job);

template <typename F>
void RunOnLookupThread(F fn) {
  class Job final : public LookupJob {
   public:
    explicit Job(F f) : f_(std::move(f)) {}
    void Run() override { f_(); }

   private:
    F f_;
  };
  RunOnLookupThread(std::unique_ptr<LookupJob>(std::make_unique<Job>(std::move(fn))));
}

// Lookup threads alive now, busy or idle (tests, measurement). Thread-safe.
std::size_t LookupThreadCount();

}  // namespace hostprobe::exec

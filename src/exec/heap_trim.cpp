#include "exec/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace hostprobe::exec {

namespace {

std::atomic<bool> pending{false};

}  // namespace

void TrimHeapSoon() {
  if (pending.exchange(true)) return;
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Cleared first: memory freed while the trim runs is left for the next one.
      pending.store(false);
      malloc_trim(0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the memory stays with the allocator, where it is reused.
    pending.store(false);
  }
}

}  // namespace hostprobe::exec

#include "logging/append.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace hostprobe::logging::detail {

namespace {

// Guards the span between a write and the cut of its torn tail: no other append of the process
// may land in between, or the cut would remove its bytes instead. Taken after any caller's own
// lock (the address log's), never before.
std::mutex g_append_mutex;

}  // namespace

void AppendWhole(int fd, std::string_view entry) {
  std::lock_guard lock(g_append_mutex);
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = write(fd, entry.data() + done, entry.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == 0 || done == entry.size()) return;
  // Shrinking a file needs no free space, so this succeeds where the write could not finish.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end >= static_cast<off_t>(done)) {
    [[maybe_unused]] const int cut = ftruncate(fd, end - static_cast<off_t>(done));
  }
}

}  // namespace hostprobe::logging::detail

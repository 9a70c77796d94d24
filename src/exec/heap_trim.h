// Giving freed heap memory back to the system after a request that needed a great deal of it: the
// allocator keeps what it frees in its per-thread arenas, so a process that once held gigabytes
// for one batch would go on holding them.
#pragma once

namespace hostprobe::exec {

// Returns the free memory of every arena to the system shortly after the call (about 0.2 s, so
// that what the caller still holds on its way out is free by then), on a thread of its own so that
// no I/O thread waits for it. Calls while a trim is pending add nothing. Thread-safe.
void TrimHeapSoon();

}  // namespace hostprobe::exec

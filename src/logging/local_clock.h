// The wall clock both logs read, and its local calendar form. Tests replace the clock to check
// exact lines and day changes without waiting for them.
#pragma once

#include <chrono>

namespace hostprobe::logging::detail {

using WallClock = std::chrono::system_clock::time_point (*)();

// Replaces the clock for every later entry and row; nullptr restores the system clock. Meant for
// tests: set it while no other thread logs.
void SetWallClock(WallClock clock);

std::chrono::system_clock::time_point Now();

// A moment in the host's local time zone (TZ as at the first call), milliseconds truncated.
struct LocalTime {
  int year;
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;
  int second;
  int millisecond;  // 0 to 999
};

LocalTime ToLocal(std::chrono::system_clock::time_point t);

}  // namespace hostprobe::logging::detail

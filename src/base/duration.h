// Durations as log text: the shortest unit-suffixed decimal form ("0s", "850ns", "12.5µs",
// "2.345678ms", "1.5s", "1m0s", "1h0m0s").
#pragma once

#include <chrono>
#include <string>

namespace hostprobe::base {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace hostprobe::base

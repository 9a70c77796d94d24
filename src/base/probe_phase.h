// The steps a probe goes through, shared by the probes that time them, the client that runs most
// of them, the answers that report them and the metrics that count them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/texts.h"

namespace hostprobe::base {

// In the order a request meets them. kParse and kRedirect have no time of their own: a target
// that cannot be read, or a location that cannot be followed, only fails there. kFirstByte is the
// wait from the request written to the first byte of the answer; a failure in it is a kHead one.
enum class ProbePhase : std::uint8_t { kParse, kDns, kConnect, kTls, kWrite, kFirstByte, kHead, kRedirect };

inline constexpr std::size_t kProbePhases = 8;

constexpr std::string_view PhaseName(ProbePhase phase) { return texts::kPhaseNames[static_cast<std::size_t>(phase)]; }

// Where one measured interval went, phase by phase, in whole microseconds. Each phase ends where the
// next begins, and each boundary is truncated as an offset from `start`, so the phases add up to
// the whole interval exactly: its whole milliseconds (what probes report) are total / 1000.
struct PhaseTimes {
  using Clock = std::chrono::steady_clock;

  Clock::time_point start;
  std::array<std::int64_t, kProbePhases> micros{-1, -1, -1, -1, -1, -1, -1, -1};  // -1: not entered
  std::int64_t total = 0;                                                         // offset of the last boundary

  // `phase` ran from the last boundary (or `start`) to `at`; a phase entered twice adds up.
  void Mark(ProbePhase phase, Clock::time_point at) {
    const std::int64_t offset = std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
    std::int64_t& slot = micros[static_cast<std::size_t>(phase)];
    slot = (slot < 0 ? 0 : slot) + (offset - total);
    total = offset;
  }
  bool Ran(ProbePhase phase) const { return micros[static_cast<std::size_t>(phase)] >= 0; }
  std::int64_t Of(ProbePhase phase) const { return micros[static_cast<std::size_t>(phase)]; }
};

}  // namespace hostprobe::base

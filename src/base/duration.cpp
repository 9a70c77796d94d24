#include "base/duration.h"

#include <cstdint>

namespace hostprobe::base {

namespace {

// Writes v's lowest `prec` decimal digits as a fraction into the tail of buf (ending at w), dropping
// trailing zeros and the point when nothing is left; returns the new start and v without those digits.
void FormatFraction(char* buf, int& w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

void FormatInteger(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicrosecond = 1000;
  constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr std::uint64_t kSecond = 1000 * kMillisecond;

  // Built from the end backwards, like the digits themselves; 32 bytes hold the longest value,
  // "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation so that the most negative value does not overflow.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    FormatFraction(buf, w, u, prec);
    FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    FormatFraction(buf, w, u, 9);
    FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace hostprobe::base

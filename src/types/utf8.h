// UTF-8 sequence checks shared by the JSON reader and writer. Internal to types.
#pragma once

#include <cstddef>

namespace hostprobe::types::internal {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts with the non-ASCII byte at p,
// or 0 when that byte starts none (RFC 3629 section 4: no overlong forms, no surrogates, nothing
// above U+10FFFF). Such a byte stands for one U+FFFD on its own, the next byte starting afresh.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0u) == 0x80u; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

inline constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace hostprobe::types::internal

// ASCII-only text helpers for protocol tokens (header names, schemes, tokens), where RFC 9110 makes
// case insensitive only the ASCII letters.
#pragma once

#include <algorithm>
#include <string_view>

namespace hostprobe::base {

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

}  // namespace hostprobe::base

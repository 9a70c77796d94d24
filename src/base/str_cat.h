// Joining texts in one allocation: error texts are built from catalogue pieces and the caller's
// input, and std::string has no operator+ for std::string_view before C++26.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hostprobe::base {

// The parts one after another. Pure.
inline std::string StrCat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace hostprobe::base

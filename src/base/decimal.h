// Decimal texts as numbers, written once: a run of ASCII digits and nothing else, checked for
// overflow. Callers that take a sign, refuse leading zeros or cap the length do so themselves,
// where the reason for that rule lives.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace hostprobe::base {

enum class DecimalFault {
  kNone,
  kSyntax,  // empty, or a character that is not an ASCII digit (a sign or a blank included)
  kRange,   // the digits exceed 2^64 - 1
};

struct Decimal {
  std::uint64_t value = 0;
  DecimalFault fault = DecimalFault::kNone;
  bool ok() const { return fault == DecimalFault::kNone; }
};

// `text` as an unsigned 64-bit number: one or more digits '0'-'9', leading zeros allowed. When the
// digits in front of the first other character already overflow, the fault is kRange, as Go's
// strconv reports it; otherwise any other character is kSyntax. Pure.
inline Decimal ParseDecimal(std::string_view text) {
  Decimal out;
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, out.value, 10);
  if (ec == std::errc::result_out_of_range) {
    out = Decimal{0, DecimalFault::kRange};
  } else if (ec != std::errc() || stop != end) {
    out = Decimal{0, DecimalFault::kSyntax};
  }
  return out;
}

// `text` as a T from `least` to `most`, digits only as ParseDecimal reads them; empty otherwise
// (no digits, another character, overflow, or out of that range). A negative bound counts as 0,
// since digits alone never read below it. Pure.
template <typename T>
std::optional<T> ParseDecimalIn(std::string_view text, T least = T{0}, T most = std::numeric_limits<T>::max()) {
  static_assert(std::numeric_limits<T>::is_integer);
  const Decimal d = ParseDecimal(text);
  if (!d.ok()) return std::nullopt;
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (most < 0) return std::nullopt;
  }
  if (least > 0 && d.value < static_cast<std::uint64_t>(least)) return std::nullopt;
  if (d.value > static_cast<std::uint64_t>(most)) return std::nullopt;
  return static_cast<T>(d.value);
}

}  // namespace hostprobe::base

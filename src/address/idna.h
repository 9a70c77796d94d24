// Text helpers of the address cutter: Unicode lower case and the ASCII ("xn--") form of
// internationalised domain labels, enough to bring the public suffix list into the form in which
// its rules are compared byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hostprobe::address {

// Every letter to its Unicode lower case (simple case mapping). Bytes that are not valid UTF-8 are
// no letters and stay as they are. Thread-safe.
std::string ToLowerUnicode(std::string_view text);

// Punycode (RFC 3492 section 6.3) of one label given as UTF-8, without the "xn--" prefix.
// std::nullopt when the label is not valid UTF-8 or the encoding would overflow.
std::optional<std::string> PunycodeEncode(std::string_view label);

// The dotted name with each label lower-cased and each non-ASCII label replaced by "xn--" and its
// Punycode. std::nullopt when a label cannot be encoded.
std::optional<std::string> ToAsciiName(std::string_view name);

}  // namespace hostprobe::address

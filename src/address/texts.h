// The address parser's texts that reach a caller or the address log: its errors, word for word,
// with the pieces that name the failing input left to the call site. A caller's error answer and
// the probe's ERROR entries show them as they are.
#pragma once

#include <string_view>

namespace hostprobe::address::texts {

// Protocol (and its port, 80) of a target written without "://".
inline constexpr std::string_view kDefaultScheme = "http";

// `address longer than N bytes`: a target past kMaxAddressBytes, refused before it is cut.
inline constexpr std::string_view kTooLongPrefix = "address longer than ";
inline constexpr std::string_view kTooLongSuffix = " bytes";

// `strconv.ParseInt: parsing "PORT": REASON`: the text behind the host's ":" is no signed 64-bit
// decimal. Its log dump names the type below with the fields Func, Num and Err.
inline constexpr std::string_view kPortErrorPrefix = "strconv.ParseInt: parsing ";
inline constexpr std::string_view kPortErrorType = "*strconv.NumError";
inline constexpr std::string_view kPortErrorFunc = "ParseInt";
// REASON: empty, a sign alone, or a character that is not a digit.
inline constexpr std::string_view kInvalidSyntax = "invalid syntax";
// REASON: outside the signed 64-bit range.
inline constexpr std::string_view kValueOutOfRange = "value out of range";

// `publicsuffix: empty label in domain "HOST"`: the host begins or ends with "." or holds "..".
inline constexpr std::string_view kEmptyLabelPrefix = "publicsuffix: empty label in domain ";
// `publicsuffix: cannot derive eTLD+1 for domain "HOST"`: the public suffix is the whole host (an
// address literal, a single label, a suffix alone). The response-time probe also gives it for a
// dialled host that the URL reader and this parser see differently.
inline constexpr std::string_view kNoRegistrableDomainPrefix = "publicsuffix: cannot derive eTLD+1 for domain ";
// `publicsuffix: invalid public suffix "SUFFIX" for domain "HOST"`: the suffix does not follow a ".".
inline constexpr std::string_view kInvalidSuffixPrefix = "publicsuffix: invalid public suffix ";
inline constexpr std::string_view kInvalidSuffixMiddle = " for domain ";

}  // namespace hostprobe::address::texts

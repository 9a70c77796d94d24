// Request-body decoding by "Content-Encoding" (gzip, deflate as zlib, br / brotli), before JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostprobe::types {

// Decoded bodies beyond this size fail like any other decoding failure: a tiny compressed body can
// otherwise expand to gigabytes.
inline constexpr std::size_t kMaxDecodedBodyBytes = 64u * 1024u * 1024u;

// content_encoding: the value of the last "Content-Encoding" request header (empty when absent).
// Returns the decoded body; when undoing a name fails, returns the failure's text instead (which is
// never valid JSON, so the reading fails).
std::string DecodeBody(std::string_view content_encoding, std::string_view body);

}  // namespace hostprobe::types

// Request-body decoding by "Content-Encoding" (gzip, deflate as zlib, br / brotli), before JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostprobe::wire {

// Decoded bodies beyond this size fail like any other decoding failure: a tiny compressed body can
// otherwise expand to gigabytes.
inline constexpr std::size_t kMaxDecodedBodyBytes = 64u * 1024u * 1024u;

// A longer chain of codings than this fails like any other decoding failure.
inline constexpr std::size_t kMaxContentCodings = 4;

// content_encoding: the value of the last "Content-Encoding" request header (empty when absent).
// Its comma-separated names, less leading spaces, are undone in the order listed: "gzip" (RFC 1952,
// members may follow one another), "deflate" (zlib format, RFC 1950), "br" and "brotli" (RFC 7932).
// The first other name stops the work: alone, the body comes back as received; after known names,
// their output; first of several, an empty body. Returns the decoded body; when undoing a name
// fails (also past kMaxDecodedBodyBytes: "decoded body exceeds 67108864 bytes"; a list of more than
// kMaxContentCodings names: "more than 4 content codings"), returns the
// failure's text instead, which is never valid JSON, so the reading fails. Safe on any thread.
std::string DecodeBody(std::string_view content_encoding, std::string_view body);

}  // namespace hostprobe::wire

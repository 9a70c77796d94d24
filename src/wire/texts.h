// The JSON keys of the wire records, as callers send and read them. The reader matches request
// keys against these; the writer spells the answer keys inside its fixed fragments
// (json_writer.cpp), whose bytes its tests assert whole.
#pragma once

#include <string_view>

namespace hostprobe::wire::texts {

// PingRequest, HTTPFetchRequest, PingResponse, HTTPFetchResponse: the target.
inline constexpr std::string_view kKeyHost = "host";
// HTTPFetchRequest, HTTPFetchResponse: the caller's identifier, echoed.
inline constexpr std::string_view kKeyId = "id";
// HTTPFetchRequest: the redirect settings.
inline constexpr std::string_view kKeyConfig = "config";
// HTTPFetchConfig: whether to follow redirects, and how many at most.
inline constexpr std::string_view kKeyFollowRedirects = "follow_redirects";
inline constexpr std::string_view kKeyFollowRedirectsLimit = "follow_redirects_limit";

}  // namespace hostprobe::wire::texts

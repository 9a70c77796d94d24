// The handlers' fixed answers: the plain-text failures of the probe endpoints, the two crawler
// files, and the JSON content type. A caller reads them byte for byte.
#pragma once

#include <string_view>

namespace hostprobe::handler::texts {

// 500: the body could not be decoded or read as the endpoint's JSON.
inline constexpr std::string_view kUnreadableBody = "Error parsing request";
// 400: a single endpoint's request has an absent or empty "host".
inline constexpr std::string_view kHostRequired = "Host is required";
// 400: a batch endpoint's request is an empty list.
inline constexpr std::string_view kAtLeastOneHost = "At least one host is required";
// 503: a batch found the process's batch budget full (sent with Retry-After).
inline constexpr std::string_view kBatchBusy = "Too many batches in progress, retry later";

// 400: the query's detail parameter has a value other than 1, true, 0, false or none.
inline constexpr std::string_view kBadDetail = "detail must be 1, true, 0 or false";
// The query parameter that asks for per-probe detail.
inline constexpr std::string_view kDetailParameter = "detail";

// GET /robots.txt
inline constexpr std::string_view kRobotsTxt = "User-Agent: *\nDisallow: /";
// GET /llms.txt
inline constexpr std::string_view kLlmsTxt = "Fuck AI.";

// Content-Type of every JSON answer.
inline constexpr std::string_view kJsonContentType = "application/json";

}  // namespace hostprobe::handler::texts

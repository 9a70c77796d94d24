// Reading request bodies into wire records and writing records as compact JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/records.h"

namespace hostprobe::types {

// Reads exactly one JSON value into out (which should start empty). A failed reading still fills
// what it could read; callers treat any error as "the body is not readable".
base::Status ReadJson(std::string_view body, PingRequest& out);
base::Status ReadJson(std::string_view body, std::vector<PingRequest>& out);
base::Status ReadJson(std::string_view body, HTTPFetchRequest& out);
base::Status ReadJson(std::string_view body, std::vector<HTTPFetchRequest>& out);

// Compact JSON, every field in record order.
std::string WriteJson(const PingResponse& record);
std::string WriteJson(const std::vector<PingResponse>& records);
std::string WriteJson(const HTTPFetchResponse& record);
std::string WriteJson(const std::vector<HTTPFetchResponse>& records);

}  // namespace hostprobe::types

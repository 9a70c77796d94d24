// The JSON wire records of the probe endpoints. Field names are the wire contract's; JSON keys are
// in json.h. Plain data, no behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostprobe::wire {

struct PingRequest {
  std::string Host;  // "host"
};

struct PingResponse {
  std::string Host;        // "host": the dialled address, host:port
  std::int64_t Port = 0;   // "port"
  bool Alive = false;      // "alive"
  std::int64_t Ping = 0;   // "ping": whole milliseconds, -1 when refused
};

struct HTTPFetchConfig {
  bool FollowRedirects = false;          // "follow_redirects"
  std::int64_t FollowRedirectsLimit = 0;  // "follow_redirects_limit"
};

struct HTTPFetchRequest {
  std::string Host;        // "host"
  std::string ID;          // "id"
  HTTPFetchConfig Config;  // "config"
};

struct HTTPFetchResponse {
  std::string ID;                       // "id"
  std::string OriginalHost;             // "original_host"
  std::string Host;                     // "host"
  std::int64_t StatusCode = 0;          // "status_code"
  std::string StatusText;               // "status_text"
  std::int64_t ResponseTime = 0;        // "response_time"
  std::vector<std::string> Redirects;   // "redirects"
};

}  // namespace hostprobe::wire

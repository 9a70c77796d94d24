// The JSON wire records of the probe endpoints. Field names are the wire contract's; JSON keys are
// in json.h. Plain data, no behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/probe_phase.h"

namespace hostprobe::wire {

struct PingRequest {
  std::string Host;  // "host"
};

// What a caller asking for detail learns of one probe (detail.md describes the keys). Absent from
// a record unless asked for, so that the default answer stays as it is.

// One address tried: "address", and "error" unless it is the one that connected.
struct AttemptDetail {
  std::string address;
  std::string error;
};

// Where a probe's connection went and how long its phases took: "address" (empty: none reached),
// "family" ("ipv4" or "ipv6"), "port", "attempts" (only when an address failed), and one "NAME_ms"
// per phase that ran, then "total_ms".
struct ConnectDetail {
  std::string address;
  bool ipv6 = false;
  std::int64_t port = 0;
  std::vector<AttemptDetail> attempts;
  base::PhaseTimes times;
};

// Failed items carry these ("phase", "error"); a success leaves them empty.
struct FailureDetail {
  bool failed = false;
  base::ProbePhase phase = base::ProbePhase::kParse;
  std::string error;
};

struct PingDetail {
  ConnectDetail connection;
  FailureDetail failure;
};

// The certificate and session facts of an https request. Times are Unix seconds.
struct TlsDetail {
  std::string version;  // "TLSv1.3"; empty when the handshake did not finish
  std::string cipher;
  bool verified = false;
  std::string verify_error;  // the verifier's text when not verified
  bool has_leaf = false;     // a certificate was presented; the fields below describe it
  std::string subject;       // RFC 2253 form
  std::string issuer;
  std::vector<std::string> dns_names;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::int64_t days_left = 0;        // whole days from the handshake to not_after, truncated toward zero
  std::int64_t chain_not_after = 0;  // the earliest not_after of every certificate presented
};

// One request of a response-time probe's chain.
struct RequestDetail {
  bool reused = false;  // sent on a kept-alive connection: no dns, connect or tls phase
  ConnectDetail connection;
  std::int64_t status_code = 0;  // 0 when no head came
  std::string http_version;      // "HTTP/1.1", as the status line gave it
  std::int64_t head_bytes = 0;   // the final head, status line to its empty line
  std::shared_ptr<TlsDetail> tls;
};

struct FetchDetail {
  std::vector<RequestDetail> requests;  // the caller's target first, then each location followed
  FailureDetail failure;
  // Where a failed chain stopped, for its item's "host" and "redirects"; not written as detail.
  std::string last_host;
  std::vector<std::string> followed;
};

struct PingResponse {
  std::string Host;        // "host": the dialled address, host:port
  std::int64_t Port = 0;   // "port"
  bool Alive = false;      // "alive"
  std::int64_t Ping = 0;   // "ping": whole milliseconds, -1 when refused
  std::shared_ptr<PingDetail> detail = nullptr;  // "detail", only when asked for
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
  std::shared_ptr<FetchDetail> detail = nullptr;  // "detail", only when asked for
};

}  // namespace hostprobe::wire

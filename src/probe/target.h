// Where a parsed target is dialled: the name and port a probe connects to and reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "address/parser.h"

namespace hostprobe::probe {

// Items of one batch under way at once, from their lookup to their verdict. Far more than the
// descriptors a machine gives a batch in practice, so it costs a normal batch nothing; it is what
// keeps the largest accepted batch (millions of items) within a few hundred megabytes, since an
// item waiting its turn is only a list entry, not a running probe with its buffers.
inline constexpr std::size_t kBatchWindow = 8192;

// The record's Port, or 80 when it is 0; any other value unchanged (even when it is no TCP port).
std::int64_t DialPort(const address::URL& url);

// The host name as the caller wrote it: Domain "." TLD, with Subdomain "." in front when there is one.
std::string DialHost(const address::URL& url);

// DialHost ":" DialPort, the text a probe reports as its Host.
std::string DialAddress(const address::URL& url);

// All a reachability probe needs of a record: a batch keeps this much per item while it waits for
// its turn, instead of the whole record.
struct DialTarget {
  std::string host;   // DialHost
  std::int64_t port;  // DialPort
};

DialTarget ToDialTarget(const address::URL& url);

}  // namespace hostprobe::probe

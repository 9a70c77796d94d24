// Where a parsed target is dialled: the name and port a probe connects to and reports.
#pragma once

#include <cstdint>
#include <string>

#include "domainer/domainer.h"

namespace hostprobe::fetcher {

// The record's Port, or 80 when it is 0; any other value unchanged (even when it is no TCP port).
std::int64_t DialPort(const domainer::URL& url);

// The host name as the caller wrote it: Domain "." TLD, with Subdomain "." in front when there is one.
std::string DialHost(const domainer::URL& url);

// DialHost ":" DialPort, the text a probe reports as its Host.
std::string DialAddress(const domainer::URL& url);

}  // namespace hostprobe::fetcher

// The TCP reachability probe: one connection opened and closed at once, per target.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "address/parser.h"
#include "probe/target.h"
#include "wire/records.h"

namespace hostprobe::probe {

// A filled response (connected, or refused with Alive false and Ping -1), or the failure.
boost::asio::awaitable<base::Result<wire::PingResponse>> PingSingle(const address::URL& url);

// Every target probed side by side, at most kBatchWindow at once (the rest wait their turn, which
// does not count in their time); the responses of the probes that did not fail, in finishing
// order. A failed probe leaves no trace; an item that faults is left out too, and its fault is
// written to the severity log as an ERROR entry.
boost::asio::awaitable<std::vector<wire::PingResponse>> PingMany(std::vector<DialTarget> targets);

}  // namespace hostprobe::probe

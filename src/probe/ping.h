// The TCP reachability probe: one connection opened and closed at once, per target.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "address/parser.h"
#include "probe/target.h"
#include "wire/records.h"

namespace hostprobe::probe {

// A filled response (connected, or refused with Alive false and Ping -1), or the failure. With
// `detail`, the response carries where it dialled and how long the lookup and the connection took
// (they add up to Ping's interval, in microseconds).
boost::asio::awaitable<base::Result<wire::PingResponse>> PingSingle(const address::URL& url, bool detail = false);

// Every target probed side by side, at most kBatchWindow at once (the rest wait their turn, which
// does not count in their time); the responses of the probes that did not fail, in finishing
// order. A failed probe leaves no trace; an item that faults is left out too, and its fault is
// written to the severity log as an ERROR entry. With `detail`, every response carries its detail
// and a failed probe is answered too, in its finishing place, with its phase and the text
// PingSingle would have failed with.
boost::asio::awaitable<std::vector<wire::PingResponse>> PingMany(std::vector<DialTarget> targets, bool detail = false);

// The answer, for a batch that asked for detail, of a target the address parser rejected: `host` is
// the target as the caller wrote it, and the failure the parser's, in phase parse.
wire::PingResponse UnparsedItem(std::string host, const base::Error& failure);

}  // namespace hostprobe::probe

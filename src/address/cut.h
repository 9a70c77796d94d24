// The pure parts of the address cutter, and FromString with an injected resolver, so that the
// cutting and the suffix lookup can be tested, fuzzed and measured without network or log files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "address/parser.h"

namespace hostprobe::address {

// A decimal port text as a signed 64-bit integer: an optional "+" or "-", then one or more digits.
// Errors read like Go's strconv.ParseInt with base 10:
//   strconv.ParseInt: parsing "T": invalid syntax       (empty, sign alone, any other character)
//   strconv.ParseInt: parsing "T": value out of range   (outside the signed 64-bit range)
// When the digits overflow before an invalid character is reached, the range error wins.
base::Result<std::int64_t> ParsePort(std::string_view text);

// Every step of FromString up to the resolution: the record complete but for IPAddress (empty).
// Errors: the port conversion, then the public-suffix lookup. No I/O; thread-safe.
base::Result<URL> Cut(std::string_view url);

using Resolver = std::function<base::Result<std::vector<boost::asio::ip::address>>(const std::string& name)>;

// FromString with the given resolution of Hostname instead of the system resolver. A success
// appends one row to logs/urls.csv (relative to the working directory).
base::Result<URL> FromString(std::string_view url, const Resolver& resolve);

// FromStringEachAsync and ForEachFromStringAsync with the given resolution instead of the system
// resolver (thread-safe; empty: the system resolver).
boost::asio::awaitable<base::Result<std::vector<URL>>> FromStringEachAsync(std::vector<std::string> urls,
                                                                          Resolver resolve);
boost::asio::awaitable<base::Status> ForEachFromStringAsync(std::vector<std::string> urls, RecordSink on_each,
                                                            Resolver resolve, FailureSink on_failure = {});

// The resolution step and the log row for a record that Cut returned.
base::Result<URL> Complete(URL url, base::Result<std::vector<boost::asio::ip::address>> addresses);

}  // namespace hostprobe::address

// Name resolution's and dialling's texts that reach a caller or a log, worded as the probes'
// callers have always read them. The parts that name a host, an address or a port are the call
// site's.
#pragma once

#include <string_view>

namespace hostprobe::net::texts {

// `lookup NAME: REASON`: a resolution that failed; REASON is one below or the resolver's own.
inline constexpr std::string_view kLookupPrefix = "lookup ";
// REASON: the name does not exist or has no address (also every name under "invalid.").
inline constexpr std::string_view kNoSuchHost = "no such host";
// REASON: no answer within the caller's limit (also a connection attempt past its share).
inline constexpr std::string_view kIoTimeout = "i/o timeout";
// REASON: a batch's lookup whose lane ended without answering it.
inline constexpr std::string_view kNoAnswer = "no answer";
// REASON: the resolver call ended by a fault.
inline constexpr std::string_view kUnknownFault = "unknown fault";

// `dial tcp: CAUSE`: a dial that failed before any address was tried (CAUSE: a lookup error, or
// `address PORT: invalid port`, or `no address to dial`).
inline constexpr std::string_view kDialPrefix = "dial tcp: ";
// `dial tcp A:P: STEP: REASON` or `dial tcp A:P: i/o timeout`: the attempt on address A failed.
inline constexpr std::string_view kDialAddressPrefix = "dial tcp ";
inline constexpr std::string_view kConnectStep = ": connect: ";
inline constexpr std::string_view kSocketStep = ": socket: ";
// `dial tcp: address PORT: invalid port`: PORT is no TCP port; nothing is looked up or dialled.
inline constexpr std::string_view kInvalidPortPrefix = "dial tcp: address ";
inline constexpr std::string_view kInvalidPortSuffix = ": invalid port";
// The dial had an empty list of addresses to try.
inline constexpr std::string_view kNoAddressToDial = "dial tcp: no address to dial";

}  // namespace hostprobe::net::texts

// The probes' texts that reach a caller, a log or the target: the severity-log codes of the
// response-time probe, its own errors and the request header it sends. Every code is eight
// upper-case letters and digits and names one failing step; a code names no other step
// (logging's code_catalogue_test holds every module's codes to that).
#pragma once

#include <string_view>

namespace hostprobe::probe::texts {

// Code: a target that the address parser rejects, whether the caller's own target or the target of
// a redirect being followed (the one code for both on purpose); also a dialled host that the
// address parser would have rejected (an address literal or a single label).
inline constexpr std::string_view kCodeTargetOrRedirectUnparsable = "5NPU80BT";
// Code: the target text cannot be made into a GET request (the URL reader's error).
inline constexpr std::string_view kCodeBuildRequest = "RXIIYPEE";
// Code: sending the request or waiting for the answer's head failed.
inline constexpr std::string_view kCodeSend = "9XKJ3D4C";
// Code: a redirect to follow has no usable "Location".
inline constexpr std::string_view kCodeRedirectLocation = "D3MWOQ8F";
// Code: a batch item ended by a fault instead of a result or an error.
inline constexpr std::string_view kCodeItemFault = "7FQ2KX9T";

// The error under kCodeRedirectLocation when a redirect to follow has no "Location" header.
inline constexpr std::string_view kNoLocation = "http: no Location header in response";
// Causes of a sending failure (`Get "URL": CAUSE`, code kCodeSend, URL the request whose answer
// redirected) for a redirect not followed because of its size:
// `Location header too long: exceeded 8192 bytes`;
inline constexpr std::string_view kLocationTooLongPrefix = "Location header too long: exceeded ";
// `redirect chain too long: locations exceeded 1048576 bytes after N redirects`;
inline constexpr std::string_view kChainTooLongPrefix = "redirect chain too long: locations exceeded ";
inline constexpr std::string_view kChainTooLongMiddle = " bytes after ";
inline constexpr std::string_view kChainTooLongSuffix = " redirects";
// `redirect chain too long: the batch's locations exceeded 67108864 bytes`.
inline constexpr std::string_view kBatchChainsTooLongPrefix =
    "redirect chain too long: the batch's locations exceeded ";
inline constexpr std::string_view kBytes = " bytes";
// The User-Agent of every request the response-time probe sends.
inline constexpr std::string_view kUserAgent = "pelora fetcher/v1.0";
// `close tcp A:P: REASON`: the reachability probe's connection failed to close.
inline constexpr std::string_view kClosePrefix = "close tcp ";

}  // namespace hostprobe::probe::texts

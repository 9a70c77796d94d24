// The texts base writes into logs and answers: the dump of an error that names no type of its own,
// and the names of a probe's phases.
#pragma once

#include <string_view>

namespace hostprobe::base::texts {

// `*errors.errorString{s:"TEXT"}`: the severity log's dump of a plain error (TEXT quoted as Quote
// does); also the dump nested in another error's field for a plain cause.
inline constexpr std::string_view kPlainErrorDumpPrefix = "*errors.errorString{s:";
inline constexpr std::string_view kPlainErrorDumpSuffix = "}";

// The phases of a probe by name, in ProbePhase order (probe_phase.h): in answers with detail and in
// the phase metrics' labels.
inline constexpr std::string_view kPhaseNames[] = {"parse", "dns",        "connect", "tls",
                                                   "write", "first_byte", "head",    "redirect"};

}  // namespace hostprobe::base::texts

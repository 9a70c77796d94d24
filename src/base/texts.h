// The texts base writes into logs: the dump of an error that names no type of its own.
#pragma once

#include <string_view>

namespace hostprobe::base::texts {

// `*errors.errorString{s:"TEXT"}`: the severity log's dump of a plain error (TEXT quoted as Quote
// does); also the dump nested in another error's field for a plain cause.
inline constexpr std::string_view kPlainErrorDumpPrefix = "*errors.errorString{s:";
inline constexpr std::string_view kPlainErrorDumpSuffix = "}";

}  // namespace hostprobe::base::texts

// Double-quoted, escaped text for error messages ("%q"): a backslash before '"' and '\', escapes for
// control characters (\a \b \f \n \r \t \v, else \xNN), \xNN for each byte that is not UTF-8,
// \uNNNN / \UNNNNNNNN for other non-printable characters; printable characters, non-ASCII
// included, stand as they are.
#pragma once

#include <string>
#include <string_view>

namespace hostprobe::base {

std::string Quote(std::string_view text);

}  // namespace hostprobe::base

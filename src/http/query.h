// Reading a request target's query string (the text after the first '?') as the HTML form encoding
// writes it (application/x-www-form-urlencoded): pairs split at '&', name and value at the first
// '=', '+' for a blank and %XX escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hostprobe::http {

// The value of the first pair whose decoded name is `name` (compared byte for byte), decoded; ""
// for a pair without '='; nullopt when no pair has that name. Lenient as browsers are: a '%' not
// followed by two hex digits stands for itself, empty pairs ("a=1&&b") are skipped, and decoded
// bytes are not checked for UTF-8. Never fails; no state, safe on any thread.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// One component of a query decoded: '+' as a blank, %XX as its byte, anything else as it stands.
std::string DecodeQueryComponent(std::string_view text);

}  // namespace hostprobe::http

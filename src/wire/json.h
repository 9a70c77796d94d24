// Reading request bodies into wire records and writing records as compact JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wire/records.h"

namespace hostprobe::wire {

// Reads exactly one JSON value (RFC 8259), white space around it allowed, into out (which should
// start empty). Keys match the record's keys exactly or else by simple case folding; unknown keys
// are skipped; a later repeated key wins; null leaves a field (or the whole record) as it is and
// gives an empty list at the top; each list element starts as a fresh record. Texts have their
// escapes resolved, and bytes that are not UTF-8 and lone surrogate escapes become U+FFFD.
// Errors: a body that is not exactly one JSON value (also empty, or nested deeper than 10,000)
// leaves out untouched; a value of the wrong type (a number for a text, a quoted "true" for a
// boolean, a fraction or exponent or a value beyond 64 bits for an integer, an object for a list,
// a list for a record) fails too, but the rest is still read into out. Callers treat any error as
// "the body is not readable". No shared state: safe on any thread.
base::Status ReadJson(std::string_view body, PingRequest& out);
base::Status ReadJson(std::string_view body, std::vector<PingRequest>& out);
base::Status ReadJson(std::string_view body, HTTPFetchRequest& out);
base::Status ReadJson(std::string_view body, std::vector<HTTPFetchRequest>& out);

// Compact JSON, every field in record order, lists always present ([] when empty). Texts escape
// '"' and '\\', controls (\b \f \n \r \t, else \u00xx), < > & as \u003c \u003e \u0026, U+2028 and
// U+2029, and each byte that is not UTF-8 as \ufffd; all else is written raw. Cannot fail.
std::string WriteJson(const PingResponse& record);
std::string WriteJson(const std::vector<PingResponse>& records);
std::string WriteJson(const HTTPFetchResponse& record);
std::string WriteJson(const std::vector<HTTPFetchResponse>& records);

}  // namespace hostprobe::wire

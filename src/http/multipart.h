// Framing check of multipart/form-data bodies (RFC 7578, with the multipart syntax of RFC 2046
// section 5.1.1). The server reads such a body as a form before any stage runs and refuses a
// malformed one; a well-formed one is passed on byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hostprobe::http {

// The boundary when `content_type` is multipart/form-data (type and parameter names matched
// without regard to case) with a non-empty boundary parameter, plain or quoted; else nullopt.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// nullopt when `body` is a well-formed multipart body with this boundary: delimiter lines, part
// header sections of "name: value" lines each ended by an empty line, and the close delimiter.
// Otherwise the failure's text, which starts "error when reading request body: ".
std::optional<std::string> ValidateMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace hostprobe::http

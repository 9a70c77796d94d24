// The head of an HTTP/1.1 response as a client reads it: the status line and the header fields,
// parsed as tolerantly as common clients do (RFC 9112 sections 4 and 5; a reason phrase is
// optional, obsolete line folding is joined, a bare LF ends a line).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/field.h"

namespace hostprobe::http {

// The most bytes a response head (status line and headers) may take. Common clients allow 10 MiB;
// we allow 1 MiB because a batch may hold thousands of heads at once and no real server needs more.
inline constexpr std::size_t kMaxResponseHeadBytes = 1u << 20;

// The name the outbound client knows response fields by. Names are as sent; values have blanks
// and tabs trimmed at both ends and folded lines joined with one blank.
using ResponseField = Field;

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int major = 0;
  int minor = 0;
  int status_code = 0;
  std::string status;  // "200 OK" exactly as sent (leading blanks dropped), or "200" with no reason
  std::vector<Field> headers;  // in the order received

  // The first value of the named header (ASCII case-insensitive); empty when absent.
  std::string_view Get(std::string_view name) const;
};

// Where the status line and the head end in buf: the offset just past the line's LF, or past the
// empty line that ends the head; nullopt while that LF has not arrived.
std::optional<std::size_t> StatusLineEnd(std::string_view buf);
std::optional<std::size_t> HeadEnd(std::string_view buf);

// Parses one status line (without its line end). Errors: `malformed HTTP response "LINE"` (no
// blank), `malformed HTTP status code "CODE"`, `malformed HTTP version "PROTO"`.
base::Result<ResponseHead> ParseStatusLine(std::string_view line);

// Parses a whole head as HeadEnd delimits it (status line, fields, empty line). Besides the status
// line errors: `malformed MIME header initial line: LINE`, `malformed MIME header: missing colon:
// "LINE"`, `malformed MIME header line: LINE` (bad name byte or control byte in a value).
base::Result<ResponseHead> ParseResponseHead(std::string_view head);

}  // namespace hostprobe::http

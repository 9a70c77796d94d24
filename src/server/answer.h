// The bytes of an answer: status line, "Date", "Content-Type", "Content-Length", the headers that
// stages and handlers set (in the order first set), "Connection: close" when closing, the body.
// Answers are always framed by Content-Length, never chunked (RFC 9112 section 6.2).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/context.h"

namespace hostprobe::server {

struct Answer {
  int status = 200;
  std::string_view content_type;  // empty: the default type for a non-empty body, none otherwise
  std::string_view body;
  std::span<const http::Field> headers;
  bool close = false;
  bool omit_body = false;  // HEAD: the headers describe the body that is not sent
};

// Appends the answer to `out`. Headers that the server writes itself (Date, Content-Length,
// Connection, Server) are not repeated from `headers`; a "Content-Type" among them stands in for
// an unset content type.
void AppendAnswer(std::string& out, const Answer& answer);

// The error answer: the error's status or 500, "text/plain; charset=utf-8", its text as body.
Answer ErrorAnswer(const base::Error& error, std::span<const http::Field> headers);

// The fixed refusal for a connection beyond the connection cap.
std::string ConnectionLimitAnswer();

}  // namespace hostprobe::server

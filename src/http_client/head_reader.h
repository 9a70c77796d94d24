// Reading a response head off a connection: informational answers skipped, the head's size
// capped, the body's framing checked, and whether the connection may carry another exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/response_head.h"

namespace hostprobe::http_client {

struct HeadOutcome {
  std::optional<http::ResponseHead> head;  // the final head; empty when reading failed
  std::string error;                        // why, when there is no head
  bool nothing_received = false;            // the connection ended before any byte of a response
  bool surplus = false;                     // bytes followed the head, so the connection cannot serve again
  std::size_t head_bytes = 0;               // the final head's, status line to its empty line
  // When the first byte of an answer arrived (1xx heads count); unset when none did.
  std::optional<std::chrono::steady_clock::time_point> first_byte = std::nullopt;
};

// Reads heads off stream until a final one (RFC 9110 section 15.2: 1xx answers other than 101
// precede it; more than five of them fail). The body is never read on purpose, but bytes of it
// that came with the head set `surplus`. Failures, as HeadOutcome::error:
//   "EOF", "unexpected EOF", "read tcp: REASON"       the connection ended or failed
//   the texts of http::ParseStatusLine / ParseResponseHead, and those of FramingFailure
//   "net/http: too many 1xx informational responses"
//   "net/http: server response headers exceeded N bytes; aborted"   past http::kMaxResponseHeadBytes
//   "net/http: timeout awaiting response headers"     a read ended while `timed_out` was set
// `timed_out` belongs to the caller's header timer, which sets it and then cancels the socket's
// operations. One call at a time per stream, on the stream's executor; instantiated for the two
// streams below.
template <typename Stream>
boost::asio::awaitable<HeadOutcome> ReadHead(Stream& stream, const bool& timed_out);

extern template boost::asio::awaitable<HeadOutcome> ReadHead(boost::asio::ip::tcp::socket&, const bool&);
extern template boost::asio::awaitable<HeadOutcome> ReadHead(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>&, const bool&);

// RFC 9112 section 6.3: why the head's Content-Length cannot frame its body, which discards the
// response even though the body is never read; nullopt when it can. The texts:
//   `http: message cannot contain multiple Content-Length headers; got ["A" "B"]`   differing values
//   `invalid empty Content-Length ""`, `bad Content-Length "V"`   (unless Transfer-Encoding, 204 or 304)
std::optional<std::string> FramingFailure(const http::ResponseHead& head);

// Whether the connection can serve another request once this head has been read: only when the
// whole message is in (no body, nothing past the head) and the target keeps the connection open.
bool Reusable(const HeadOutcome& outcome);

}  // namespace hostprobe::http_client

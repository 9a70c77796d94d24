// The texts of the http module that reach a client (the server's 4xx bodies), a caller or a log
// (the client's and the URL parser's errors). Tests assert them word for word.
#pragma once

#include <string_view>

namespace hostprobe::http::texts {

// Start of the 400 body for a request head that cannot be read; one of the head failures follows.
inline constexpr std::string_view kHeadFailure = "error when reading request headers: ";
// Start of the 400 body for a request body that cannot be read; one of the body failures follows.
inline constexpr std::string_view kBodyFailure = "error when reading request body: ";
// Start of the 400 body for a multipart form with broken framing; a multipart failure follows.
inline constexpr std::string_view kMultipartFailure = "error when reading request body: malformed multipart form: ";

// 431 body: the head is longer than its limit (blank lines before it included).
inline constexpr std::string_view kHeaderFieldsTooLarge = "Request Header Fields Too Large";
// 413 body: the body is longer than its limit, by its Content-Length or its chunks.
inline constexpr std::string_view kEntityTooLarge = "Request Entity Too Large";

// Head failures.
inline constexpr std::string_view kRequestLineShape =
    "cannot parse request line: expected method, target and version separated by single spaces";
inline constexpr std::string_view kInvalidMethod = "cannot parse request line: invalid method";
inline constexpr std::string_view kInvalidTarget = "cannot parse request line: invalid request target";
inline constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
inline constexpr std::string_view kLineFolding = "obsolete line folding is not accepted";
inline constexpr std::string_view kNoColon = "header field without a colon";
inline constexpr std::string_view kInvalidFieldName = "invalid header field name";
inline constexpr std::string_view kInvalidFieldValue = "invalid character in header field value";
inline constexpr std::string_view kInvalidContentLength = "invalid Content-Length";
inline constexpr std::string_view kConflictingContentLength = "conflicting Content-Length";
inline constexpr std::string_view kUnsupportedTransferEncoding = "unsupported Transfer-Encoding";
inline constexpr std::string_view kBothFramings = "both Transfer-Encoding and Content-Length";
// Head or body failure: the peer ended its stream inside the request.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";

// Body failures of the chunked framing.
inline constexpr std::string_view kChunkLineTooLong = "chunk size line too long";
inline constexpr std::string_view kInvalidChunkSize = "invalid chunk size";
inline constexpr std::string_view kNoCrlfAfterChunk = "missing CRLF after chunk data";
inline constexpr std::string_view kTrailerTooLong = "trailer section too long";
inline constexpr std::string_view kInvalidTrailerField = "invalid trailer field";

// Multipart failures.
inline constexpr std::string_view kInvalidBoundary = "invalid boundary";
inline constexpr std::string_view kNoDelimiter = "no boundary delimiter";
inline constexpr std::string_view kPartHeadersCut = "unexpected end of part headers";
inline constexpr std::string_view kBadPartHeader = "bad part header";
inline constexpr std::string_view kNoCloseDelimiter = "missing close delimiter";

// Response head errors met by the client: "TEXT QUOTED" for the first three, "TEXT LINE" after.
inline constexpr std::string_view kMalformedResponse = "malformed HTTP response";
inline constexpr std::string_view kMalformedStatusCode = "malformed HTTP status code";
inline constexpr std::string_view kMalformedVersion = "malformed HTTP version";
inline constexpr std::string_view kMalformedInitialLine = "malformed MIME header initial line: ";
inline constexpr std::string_view kMissingColon = "malformed MIME header: missing colon: ";
inline constexpr std::string_view kMalformedHeaderLine = "malformed MIME header line: ";

// URL parse failures, the reason in `OP "URL": reason`.
inline constexpr std::string_view kInvalidEscape = "invalid URL escape ";        // then the quoted escape
inline constexpr std::string_view kInvalidHostCharacter = "invalid character ";  // then the quoted one
inline constexpr std::string_view kInHostName = " in host name";
inline constexpr std::string_view kMissingBracket = "missing ']' in host";
inline constexpr std::string_view kInvalidPort = "invalid port ";  // then the quoted ":port"
inline constexpr std::string_view kAfterHost = " after host";
inline constexpr std::string_view kInvalidUserinfo = "net/url: invalid userinfo";
inline constexpr std::string_view kMissingScheme = "missing protocol scheme";
inline constexpr std::string_view kControlCharacter = "net/url: invalid control character in URL";
inline constexpr std::string_view kColonInFirstSegment = "first path segment in URL cannot contain colon";
// The operation a URL error names, and the type its dump carries.
inline constexpr std::string_view kParseOp = "parse";
inline constexpr std::string_view kUrlErrorType = "*url.Error";
// Stands for a password in a URL shown to anyone.
inline constexpr std::string_view kMaskedPassword = "***";

// The reason phrase of a status code without a registered one (see status.h).
inline constexpr std::string_view kUnknownStatus = "Unknown Status Code";

}  // namespace hostprobe::http::texts

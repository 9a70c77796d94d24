// The outbound client's texts that reach a caller (and through the response-time probe the
// severity log), worded as Go's net/http words them, and the fixed bytes it sends. The parts that
// name a URL, a host or a header value are the call site's.
#pragma once

#include <string_view>

namespace hostprobe::http_client::texts {

// `Get "URL": CAUSE`: every failed Do, URL with its password masked. Its log dump names the type
// below with the fields Op (kGetOp), URL and Err (the cause's own dump).
inline constexpr std::string_view kGetOp = "Get";
inline constexpr std::string_view kSendErrorType = "*url.Error";

// CAUSE: the URL's scheme is neither http nor https: `unsupported protocol scheme "S"`.
inline constexpr std::string_view kUnsupportedSchemePrefix = "unsupported protocol scheme ";
// CAUSE: the URL names no host.
inline constexpr std::string_view kNoHost = "http: no Host in request URL";
// CAUSE: the TLS handshake outlived its limit.
inline constexpr std::string_view kHandshakeTimeout = "net/http: TLS handshake timeout";
// CAUSE: `write tcp: REASON` (REASON net::texts::kIoTimeout past the write limit).
inline constexpr std::string_view kWritePrefix = "write tcp: ";
// CAUSE: `failed to parse Location header "VALUE": REASON` for 301, 302, 303, 307 and 308.
inline constexpr std::string_view kBadLocationPrefix = "failed to parse Location header ";

// CAUSE, reading the answer's head: the connection ended before a byte, or inside the head, or a
// read failed (`read tcp: REASON`).
inline constexpr std::string_view kEof = "EOF";
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kReadPrefix = "read tcp: ";
// CAUSE: more informational (1xx) answers than the client waits through.
inline constexpr std::string_view kTooMany1xx = "net/http: too many 1xx informational responses";
// CAUSE: no whole head within the header limit.
inline constexpr std::string_view kHeaderTimeout = "net/http: timeout awaiting response headers";
// CAUSE: `net/http: server response headers exceeded N bytes; aborted`.
inline constexpr std::string_view kHeadTooLargePrefix = "net/http: server response headers exceeded ";
inline constexpr std::string_view kHeadTooLargeSuffix = " bytes; aborted";
// CAUSE, the head's framing: `http: message cannot contain multiple Content-Length headers; got
// ["A" "B"]`, `invalid empty Content-Length ""`, `bad Content-Length "V"`.
inline constexpr std::string_view kManyLengthsPrefix =
    "http: message cannot contain multiple Content-Length headers; got ";
inline constexpr std::string_view kEmptyLengthPrefix = "invalid empty Content-Length ";
inline constexpr std::string_view kBadLengthPrefix = "bad Content-Length ";

// CAUSE, the TLS handshake: `tls: failed to verify certificate: x509: ...`, or `tls: REASON` with
// OpenSSL's reason, or kEof when the server closed during it.
inline constexpr std::string_view kVerifyPrefix = "tls: failed to verify certificate: ";
inline constexpr std::string_view kTlsPrefix = "tls: ";
inline constexpr std::string_view kX509Prefix = "x509: ";
// `x509: cannot validate certificate for IP because it doesn't contain any IP SANs`
inline constexpr std::string_view kNoIpSansPrefix = "x509: cannot validate certificate for ";
inline constexpr std::string_view kNoIpSansSuffix = " because it doesn't contain any IP SANs";
// `x509: certificate is not valid for any names, but wanted to match HOST`
inline constexpr std::string_view kNoNamesPrefix = "x509: certificate is not valid for any names, but wanted to match ";
// `x509: certificate is valid for A, B, not HOST`
inline constexpr std::string_view kValidForPrefix = "x509: certificate is valid for ";
inline constexpr std::string_view kValidForMiddle = ", not ";
inline constexpr std::string_view kUnknownAuthority = "x509: certificate signed by unknown authority";
// `x509: certificate has expired or is not yet valid: OPENSSL-REASON`
inline constexpr std::string_view kExpiredPrefix = "x509: certificate has expired or is not yet valid: ";

// Sent with every request that names no encoding and no range.
inline constexpr std::string_view kAcceptEncodingLine = "Accept-Encoding: gzip\r\n";
// `Basic BASE64(user:password)` (RFC 7617).
inline constexpr std::string_view kBasicPrefix = "Basic ";

}  // namespace hostprobe::http_client::texts

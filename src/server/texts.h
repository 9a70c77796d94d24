// The server's own texts: every fixed text it sends to a client or hands to its caller. Tests
// assert them word for word, so a changed constant shows there.
#pragma once

#include <string_view>

namespace hostprobe::server::texts {

// The content type of the server's own answers and of a non-empty body whose type nobody set.
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// Body of the 408 answer to a request not read whole by its deadline.
inline constexpr std::string_view kRequestTimeout = "Request Timeout";
// Body of the 502 answer when reading a request fails for any reason but the peer's end.
inline constexpr std::string_view kBadGateway = "Bad Gateway";
// Body of the 400 answer to a method the server does not serve (the stages never see it).
inline constexpr std::string_view kInvalidMethod = "Invalid http method";
// The go-ahead for a client that sent "Expect: 100-continue" (RFC 9110 section 10.1.1).
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The fixed refusal of a connection beyond the connection or descriptor cap: its status line and
// first header, the content type, and the body.
inline constexpr std::string_view kRefusalHead = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n";
inline constexpr std::string_view kRefusalContentType = "text/plain";
inline constexpr std::string_view kRefusalBody =
    "The connection cannot be served because Server.Concurrency limit exceeded";

// The 503 answer to a request whose body would pass the server's body budget or its client's
// share of it; the connection closes after it.
inline constexpr std::string_view kBodyBudgetExceeded = "Too many request bodies in flight; retry shortly";
inline constexpr std::string_view kRetryAfterHeader = "Retry-After";
inline constexpr std::string_view kBodyBudgetRetryAfter = "1";

// The error text of a fault that escapes the chain without a message of its own (500 body).
inline constexpr std::string_view kUnknownFault = "unknown fault";

// Body of the 405 answer when the path has routes under other methods only.
inline constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";
// Start of the 404 body, "Cannot METHOD PATH", when no route has the path.
inline constexpr std::string_view kCannot = "Cannot ";

// A failed Listen(): "listen tcp ADDRESS:PORT: STEP: reason", STEP one of the system calls below.
inline constexpr std::string_view kListenPrefix = "listen tcp ";
inline constexpr std::string_view kStepSocket = "socket";
inline constexpr std::string_view kStepSetsockopt = "setsockopt";
inline constexpr std::string_view kStepBind = "bind";
inline constexpr std::string_view kStepListen = "listen";

// A trusted proxy list item that is no network: "PREFIX ITEM SUFFIX", reported at start-up.
inline constexpr std::string_view kTrustedProxiesPrefix = "hostprobe: HOSTPROBE_TRUSTED_PROXIES: ";
inline constexpr std::string_view kTrustedProxiesSuffix = " is not an IPv4 or IPv6 network";

// A TLS pair or client CA that does not load: "tls: WHAT PATH: REASON", or "tls: key file PATH
// does not match certificate file PATH"; said at start-up, and logged when a reload fails.
inline constexpr std::string_view kTlsPrefix = "tls: ";
inline constexpr std::string_view kTlsCertificate = "certificate file";
inline constexpr std::string_view kTlsKey = "key file";
inline constexpr std::string_view kTlsClientCa = "client CA file";
inline constexpr std::string_view kTlsMismatch = " does not match certificate file ";
// REASON for a certificate or client CA file that holds no certificate OpenSSL can read.
inline constexpr std::string_view kTlsNoCertificate = "no PEM certificate in it";
// REASON for a key file that holds no key OpenSSL can read without a passphrase.
inline constexpr std::string_view kTlsNoKey = "no unencrypted PEM private key in it";

}  // namespace hostprobe::server::texts

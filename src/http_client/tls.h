// TLS for the client: the client context (verified peers, TLS 1.2 at least, HTTP/1.1 offered by
// ALPN) and the handshake that checks the host, its failures worded as certificate checks.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"

namespace hostprobe::http_client {

struct Connection;
struct TlsFacts;

// A client context that verifies the peer against the roots in `ca_file` (PEM), or against the
// system's default store when it is empty. An unreadable file is not an error: every handshake
// then fails verification. The context is safe to share between connections on any thread.
boost::asio::ssl::context NewTlsContext(const std::string& ca_file);

// Starts TLS on conn's connected socket (conn.tls is set up here) and verifies the server's chain
// and that its certificate is for `host`: a name (also sent by SNI, RFC 6066) or an address
// literal (matched against the IP SANs, never sent). Errors, by what went wrong:
//   "tls: failed to verify certificate: x509: ..."   the chain or the name did not verify
//   "EOF"                                             the server closed during the handshake
//   "tls: REASON"                                     OpenSSL's reason for another protocol failure
//   the system's reason                               the socket failed
// The socket is left open whatever the outcome: closing it is the caller's. conn must stay alive
// as long as conn.tls exists (its verify callback records the leaf's names in conn.leaf_names).
// With `facts` (which must outlive the call), what the server presented is noted there whatever
// the outcome: the leaf's names and dates and the chain's earliest expiry as the verifier first
// saw them, the session's version and cipher once it is up, and the verifier's verdict.
boost::asio::awaitable<base::Status> Handshake(Connection& conn, boost::asio::ssl::context& context,
                                               const std::string& host, TlsFacts* facts = nullptr);

}  // namespace hostprobe::http_client

// What one exchange of the client went through, for a caller that reports where a request's time
// went and why it failed: the phases' times, the connection's peer and failed addresses, and with
// facts asked for, the answer's head and the TLS session and certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/probe_phase.h"
#include "net/dial.h"

namespace hostprobe::http_client {

// The session and the certificates a server presented. Times are Unix seconds.
struct TlsFacts {
  std::string version;  // SSL_get_version's name; empty when the handshake did not finish
  std::string cipher;
  bool verified = false;
  std::string verify_error;  // the verifier's text (X509_verify_cert_error_string) when not verified
  bool has_leaf = false;     // a certificate came; the fields below describe it
  std::string subject;       // RFC 2253
  std::string issuer;
  std::vector<std::string> dns_names;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::int64_t chain_not_after = 0;  // the earliest not_after of every certificate the server sent
};

// The caller sets times.start to the instant its own clock started, just before Client::Do, and
// marks the last phase with its own reading once Do has returned, so that the phases add up to
// what the caller measured. Do marks the end of each phase it runs (a fresh connection: kDns,
// kConnect, kTls for https; then kWrite and kFirstByte) and leaves `phase` at the one under way
// when it returned: kHead (the rest of the head) on success, where it failed on a failure.
struct ExchangeTrace {
  base::PhaseTimes times;
  base::ProbePhase phase = base::ProbePhase::kParse;
  // Also the texts and facts below the peer's address: failed addresses, head facts, TLS facts.
  bool want_facts = false;

  bool reused = false;                                   // the request went out on a kept-alive connection
  std::optional<boost::asio::ip::tcp::endpoint> remote;  // a fresh connection's peer
  std::vector<net::FailedAttempt> failed;                // addresses that did not accept first
  std::string http_version;
  std::size_t head_bytes = 0;
  std::shared_ptr<TlsFacts> tls;  // https, with facts asked for

  void Enter(base::ProbePhase next) { phase = next; }
  // Ends the phase under way now and enters `next`.
  void EndPhase(base::ProbePhase next) {
    times.Mark(phase, base::PhaseTimes::Clock::now());
    phase = next;
  }
};

}  // namespace hostprobe::http_client

// TLS on the listeners: the server's certificate pair (and the CA its clients' certificates must
// chain to, when it asks for them), loaded at start and again on request while connections run.
// The OpenSSL types stay inside the server module; tls_session.h is a connection's side.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace hostprobe::server {

struct TlsFiles {
  std::string cert_file;       // PEM: the certificate, then its chain
  std::string key_file;        // PEM: its private key, unencrypted
  std::string client_ca_file;  // PEM, optional: clients must present a certificate this CA signed
};

// One loaded pair: an OpenSSL server context (TLS 1.2 and 1.3, forward-secret AEAD suites in the
// server's order, groups X25519 and P-256, ALPN http/1.1, session tickets under rotating
// keys so that a returning client resumes) and when its certificate expires. Immutable once made.
class TlsContext;

// The pair in use, replaced whole by Reload(); shared by every listener that serves TLS. A
// connection takes the current context at its accept and keeps it for its life.
class TlsCredentials {
 public:
  // Loads `files`. Errors, one line each, never with key material:
  //   "tls: certificate file PATH: REASON"   unreadable, or no PEM certificate in it
  //   "tls: key file PATH: REASON"           unreadable, no PEM key, or encrypted
  //   "tls: key file PATH does not match certificate file PATH"
  //   "tls: client CA file PATH: REASON"     unreadable, or no certificate in it
  static base::Result<std::shared_ptr<TlsCredentials>> Load(TlsFiles files);

  // Reads the files again. On success new handshakes use the new pair; on failure (the errors of
  // Load) the pair in use stays. Thread-safe.
  base::Status Reload();
  // The context new handshakes use. Thread-safe.
  std::shared_ptr<const TlsContext> Current() const;
  // When the certificate in use stops being valid. Thread-safe.
  std::chrono::system_clock::time_point NotAfter() const;

  explicit TlsCredentials(TlsFiles files, std::shared_ptr<const TlsContext> context)
      : files_(std::move(files)), current_(std::move(context)) {}

 private:
  const TlsFiles files_;
  mutable std::mutex mutex_;  // guards current_ only
  std::shared_ptr<const TlsContext> current_;
};

}  // namespace hostprobe::server

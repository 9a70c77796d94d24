// Keeping the TLS pair current while the service runs: a reload on SIGHUP, and a warning in the
// day log while the certificate in use is about to expire.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "server/tls.h"

namespace hostprobe::app {

// A certificate this close to its end is warned about.
inline constexpr std::chrono::hours kTlsExpiryWarning{14 * 24};

// Loads the pair `files` names for start-up; the error is the one line for standard error.
base::Result<std::shared_ptr<server::TlsCredentials>> LoadTlsAtStart(const server::TlsFiles& files);

// When the certificate `tls` uses ends within kTlsExpiryWarning of `now` (or has ended), logs one
// WARNING entry naming `cert_file`, the days left and the end in UTC, and returns true.
bool WarnIfExpiring(const server::TlsCredentials& tls, const std::string& cert_file,
                    std::chrono::system_clock::time_point now);

// Loads the pair again for new handshakes. On failure the pair in use stays and one ERROR entry
// (code kCodeTlsReload) says why; on success one INFO entry. Returns whether it loaded.
bool ReloadTls(server::TlsCredentials& tls, const std::string& cert_file);

// Runs for the life of the process on the calling thread: reloads on each of `reload` (signals the
// caller blocked in every thread), and checks the expiry once a day. Never returns.
[[noreturn]] void KeepTlsCurrent(server::TlsCredentials& tls, std::string cert_file, sigset_t reload);

}  // namespace hostprobe::app

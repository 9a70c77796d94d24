#include "app/usage.h"

#include <optional>
#include <string_view>

#include "base/quote.h"

namespace hostprobe::app {

base::Result<Command> ParseCommandLine(std::span<const char* const> args) {
  std::optional<Command> asked;
  for (const char* raw : args) {
    const std::string_view arg = raw;
    if (arg == "--help" || arg == "-h") {
      asked = asked.value_or(Command::kHelp);
    } else if (arg == "--version") {
      asked = asked.value_or(Command::kVersion);
    } else {
      // Refused rather than ignored: a mistyped `--listen ADDRESS` would otherwise serve on the
      // default address. Quoted, so that a control byte cannot split the line.
      return base::Error("hostprobe: unknown argument " + base::Quote(arg) +
                         " (settings come from the environment; see hostprobe --help)");
    }
  }
  return asked.value_or(Command::kServe);
}

std::string UsageText() {
  return R"(Usage: hostprobe [--help | --version]

Serves the probe API on 0.0.0.0:8080 (HTTP/1.1, IPv4; see HOSTPROBE_LISTEN) behind HTTP Basic
auth, until SIGINT or SIGTERM ends it with status 1. Settings come from the environment only;
any other argument is refused with status 2:

  BASIC_AUTH_USER                 the one accepted user name (default: admin)
  BASIC_AUTH_PASSWORD             its password (required, unless BASIC_AUTH_PASSWORD_FILE is set)
  BASIC_AUTH_PASSWORD_FILE        used when BASIC_AUTH_PASSWORD is empty: a file holding the
                                  password; one trailing newline is dropped
  HOSTPROBE_MAX_CONNS_PER_CLIENT  open connections one client address may hold; those beyond
                                  are closed at once (default: 1024)
  HOSTPROBE_BODY_MIB_IN_FLIGHT    MiB of request bodies held at once, one client (IPv6: one /64)
                                  an eighth of it; a request past it gets 503 (8 to 65536,
                                  default: 256)
  HOSTPROBE_LISTEN                address and port of the API: IPv4, or IPv6 in brackets such as
                                  [::]:8080 (IPv4 clients too) or [::1]:8080 (default: 0.0.0.0:8080)
  HOSTPROBE_TLS_CERT_FILE         PEM certificate (its chain after it): with the key, the API
                                  speaks TLS 1.2/1.3 only; SIGHUP reloads both (default: none)
  HOSTPROBE_TLS_KEY_FILE          PEM private key of that certificate, unencrypted
  HOSTPROBE_TLS_CLIENT_CA_FILE    PEM CA: clients must also present a certificate it signed
                                  (default: none)
  HOSTPROBE_METRICS_TLS           1: the metrics listener speaks TLS with the same pair
                                  (default: 0)
  HOSTPROBE_BATCH_ITEMS_IN_FLIGHT items of all /multi batches under way at once, 1000 to
                                  100000000; a batch without room is answered 503 with
                                  Retry-After (default: 200000)
  HOSTPROBE_LOG_DIR               the directory of both logs, relative to the working directory
                                  unless absolute; made when missing, but not its parents
                                  (default: logs)
  HOSTPROBE_LOG_MIN_FREE          free space the log directory's file system keeps: bytes with
                                  an optional unit K, M, G or T (1024s), or a percentage (5%);
                                  below it log entries are dropped and counted; 0: no floor
                                  (default: 5% of the file system or 1G, whichever is smaller)

Running several instances behind a load balancer (all optional; unset keeps one process with
its own in-memory windows, the TCP peer as client, and a stop at once):

  HOSTPROBE_RATE_LIMIT_REDIS      redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]: keep the rate-limit
                                  windows in Redis, shared by every instance; while Redis is
                                  away, each instance counts in memory
  HOSTPROBE_METRICS_LISTEN        ADDRESS:PORT of a second listener with /metrics (Prometheus
                                  text), /healthz and /readyz; no authentication: keep it on a
                                  private network (default: off)
  HOSTPROBE_DRAIN_SECONDS         on SIGTERM, stop accepting and give requests in flight up to
                                  this many seconds before exiting; a second signal ends at
                                  once (default: 0, stop at once)
  HOSTPROBE_TRUSTED_PROXIES       comma-separated CIDRs of balancers whose X-Forwarded-For names
                                  the client (the rightmost address not itself trusted)
                                  (default: none)
  HOSTPROBE_PROXY_PROTOCOL        1: trusted balancers open every connection with a PROXY
                                  protocol v1/v2 header, which names the client instead
                                  (default: 0)

Logs go to logs/ under the working directory (see HOSTPROBE_LOG_DIR): logs/YYYY-MM-DD.log (one
file per local day) and logs/urls.csv (one row per parsed target). Nothing is written to standard output; standard error
gets one line per failed batch item, the reason when the service cannot start, and one line each
when the log directory's file system falls below HOSTPROBE_LOG_MIN_FREE and when it has room again.
Without a password the service exits with status 2 before opening its port.
)";
}

std::string VersionText() { return "hostprobe " HOSTPROBE_VERSION "\n"; }

}  // namespace hostprobe::app

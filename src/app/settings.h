// The service's settings, read from the environment at start: the one Basic-auth user and its
// password, and the optional HOSTPROBE_* settings whose defaults keep the service's standard behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/result.h"
#include "ratelimit/redis_url.h"
#include "server/client_address.h"
#include "server/tls.h"

namespace hostprobe::app {

// Far above what any real client holds, so that only a flood reaches it.
inline constexpr std::size_t kDefaultMaxConnsPerClient = 1024;
inline constexpr std::size_t kMostMaxConnsPerClient = 1'000'000;
inline constexpr std::size_t kMostDrainSeconds = 3600;
// Request bodies held at once, in MiB: at least 8, so that each client's eighth holds a whole body.
inline constexpr std::size_t kDefaultBodyMibInFlight = 256;
inline constexpr std::size_t kLeastBodyMibInFlight = 8;
inline constexpr std::size_t kMostBodyMibInFlight = 65536;
inline constexpr std::string_view kDefaultLogDirectory = "logs";
inline constexpr std::uint64_t kDefaultLogMinFreeBytes = std::uint64_t{1} << 30;
inline constexpr double kDefaultLogMinFreePercent = 5;

// An IPv4 or IPv6 address and TCP port to listen on.
struct ListenAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct Settings {
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  // HOSTPROBE_MAX_CONNS_PER_CLIENT: open connections one client address may hold at once.
  std::size_t MaxConnsPerClient = kDefaultMaxConnsPerClient;
  // HOSTPROBE_BODY_MIB_IN_FLIGHT, in bytes: request body bytes held at once (a client: an eighth).
  std::size_t BodyBytesInFlight = kDefaultBodyMibInFlight << 20;
  // HOSTPROBE_LISTEN: where the API is served.
  ListenAddress Listen{boost::asio::ip::address_v4::any(), 8080};
  // HOSTPROBE_TLS_CERT_FILE, HOSTPROBE_TLS_KEY_FILE and HOSTPROBE_TLS_CLIENT_CA_FILE: the API
  // listener speaks TLS with this pair (not loaded here); none: plain HTTP.
  std::optional<server::TlsFiles> Tls = {};
  // HOSTPROBE_METRICS_TLS: the metrics listener speaks TLS with the same pair.
  bool MetricsTls = false;
  // HOSTPROBE_RATE_LIMIT_REDIS: where the rate-limit windows are shared; none keeps them in memory.
  std::optional<ratelimit::RedisEndpoint> RateLimitRedis = {};
  // HOSTPROBE_METRICS_LISTEN: the listener of /metrics, /healthz and /readyz; none: not opened.
  std::optional<ListenAddress> MetricsListen = {};
  // HOSTPROBE_DRAIN_SECONDS: how long requests in flight may finish after SIGTERM; 0 stops at once.
  std::size_t DrainSeconds = 0;
  // HOSTPROBE_TRUSTED_PROXIES and HOSTPROBE_PROXY_PROTOCOL.
  server::ClientAddressPolicy ClientAddresses = {};
  // HOSTPROBE_BATCH_ITEMS_IN_FLIGHT: items of all batches under way at once; none: the default
  // (handler::kDefaultBatchItemsInFlight).
  std::optional<std::size_t> BatchItemsInFlight = {};
  // HOSTPROBE_LOG_DIR: where the day logs and urls.csv go; relative to the working directory.
  std::string LogDirectory = std::string(kDefaultLogDirectory);
  // HOSTPROBE_LOG_MIN_FREE: the free space the log directory's file system keeps; below it log
  // entries are dropped. The floor is the smaller of the two, each counted only when not 0; both 0:
  // no floor. Default: 5 % of the file system or 1 GiB, whichever is smaller.
  std::uint64_t LogMinFreeBytes = kDefaultLogMinFreeBytes;
  double LogMinFreePercent = kDefaultLogMinFreePercent;
};

// Reads BASIC_AUTH_USER ("admin" when unset or empty), the password from BASIC_AUTH_PASSWORD when
// it is not empty, else the content of the file named by BASIC_AUTH_PASSWORD_FILE less one trailing
// line feed ("\n" or "\r\n"); HOSTPROBE_MAX_CONNS_PER_CLIENT (a whole number from 1 to 1000000,
// default 1024; unset or empty means the default); HOSTPROBE_BODY_MIB_IN_FLIGHT (8 to 65536, default
// 256); HOSTPROBE_LISTEN (dotted-quad IPv4 address, or an IPv6 address in brackets such as [::]
// or [::1], a colon and a port from 1 to 65535; default 0.0.0.0:8080); HOSTPROBE_TLS_CERT_FILE
// and HOSTPROBE_TLS_KEY_FILE (paths, both or neither), HOSTPROBE_TLS_CLIENT_CA_FILE (a path; needs
// the pair), HOSTPROBE_METRICS_TLS ("1" on, "0" or empty off; on needs the pair and
// HOSTPROBE_METRICS_LISTEN): the files are named here, not read; HOSTPROBE_RATE_LIMIT_REDIS (see
// ParseRedisUrl); HOSTPROBE_METRICS_LISTEN (as HOSTPROBE_LISTEN; default none);
// HOSTPROBE_DRAIN_SECONDS (0 to 3600, default 0); HOSTPROBE_TRUSTED_PROXIES (see
// TrustedProxies::Parse); HOSTPROBE_BATCH_ITEMS_IN_FLIGHT (1000 to 100000000; unset or empty:
// none, the default); HOSTPROBE_PROXY_PROTOCOL ("1" on, "0" or empty off; on needs trusted
// proxies); HOSTPROBE_LOG_DIR (any path, default "logs"; it is not looked at here: like the default,
// it is created when the first entry finds it missing, and a directory that cannot be written
// loses its entries, not the service); HOSTPROBE_LOG_MIN_FREE (a whole number of bytes with an
// optional unit K, M, G or T, powers of 1024, or a percentage below 100 with up to two decimals
// such as 5% or 0.5%; 0 turns the floor off; unset or empty means the default). get_env answers
// nullptr for an unset variable.
// Error: the one line (no line feed) to print on standard error; it names the missing setting and
// never contains a password. Reads the password file, nothing else.
base::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& get_env);

}  // namespace hostprobe::app

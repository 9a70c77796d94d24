#include "app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/texts.h"
#include "base/decimal.h"
#include "base/str_cat.h"
#include "handler/batch_admission.h"

namespace hostprobe::app {

namespace {

std::string_view Env(const std::function<const char*(const char*)>& get_env, const char* name) {
  const char* value = get_env(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// The file's whole content, or errno of the failing call.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return base::Error(std::strerror(err));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

// A whole number from least to most, digits only; empty means the default.
base::Result<std::size_t> CountSetting(std::string_view value, const char* name, std::size_t fallback,
                                       std::size_t most, std::size_t least = 1) {
  if (value.empty()) return fallback;
  // Nine digits at most, leading zeros counted: a longer text is refused whatever its value.
  const std::optional<std::size_t> n =
      value.size() <= 9 ? base::ParseDecimalIn<std::size_t>(value, least, most) : std::nullopt;
  if (!n) {
    return base::Error(base::StrCat({texts::kPrefix, name, texts::kCountMiddle, std::to_string(least), " to ",
                                     std::to_string(most), ", not \"", value, "\""}));
  }
  return *n;
}

// "A.B.C.D:PORT" or "[IPV6]:PORT" with a port from 1 to 65535; empty means the default.
base::Result<ListenAddress> ListenSetting(std::string_view value, const char* name, ListenAddress fallback) {
  if (value.empty()) return fallback;
  const bool v6 = value.starts_with('[');
  const auto refuse = [&] {
    return base::Error(base::StrCat({texts::kPrefix, name, v6 ? texts::kListenV6Middle : texts::kListenMiddle, value,
                                     "\""}));
  };
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  boost::system::error_code ec;
  boost::asio::ip::address address;
  if (v6) {
    // No zone (it names an interface of this host, which a listener is not bound to by address)
    // and no IPv4-mapped form (an IPv4 listener is written as one).
    if (colon < 2 || value[colon - 1] != ']') return refuse();
    const std::string_view inner = value.substr(1, colon - 2);
    const auto v6_address = boost::asio::ip::make_address_v6(std::string(inner), ec);
    if (ec || v6_address.scope_id() != 0 || v6_address.is_v4_mapped() || v6_address.to_string() != inner) {
      return refuse();
    }
    address = v6_address;
  } else {
    const auto v4_address = boost::asio::ip::make_address_v4(std::string(value.substr(0, colon)), ec);
    // Only the canonical dotted quad, so that the address in an error reads as the operator wrote it.
    if (ec || v4_address.to_string() != value.substr(0, colon)) return refuse();
    address = v4_address;
  }
  const std::string_view port_text = value.substr(colon + 1);
  // No leading zero, so that the port in an error reads as the operator wrote it too.
  if (port_text.starts_with('0')) return refuse();
  const std::optional<std::uint16_t> port = base::ParseDecimalIn<std::uint16_t>(port_text, 1, 65535);
  if (!port) return refuse();
  return ListenAddress{address, *port};
}

// HOSTPROBE_LOG_MIN_FREE into settings: "0", a byte count with an optional unit, or a percentage.
base::Status LogMinFreeSetting(std::string_view value, Settings& settings) {
  if (value.empty()) return base::Status::Ok();
  const auto refuse = [&] {
    return base::Error(
        "hostprobe: HOSTPROBE_LOG_MIN_FREE must be a byte count such as 500M or 1G, a percentage such as 5%, or 0, "
        "not \"" +
        std::string(value) + "\"");
  };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (value.back() == '%') {
    // Hundredths of a percent, so that "0.5%" is read exactly.
    std::string_view number = value.substr(0, value.size() - 1);
    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    if (whole.empty() || whole.size() > 2 || fraction.size() > 2 ||
        (point != std::string_view::npos && fraction.empty()) || !std::all_of(whole.begin(), whole.end(), is_digit) ||
        !std::all_of(fraction.begin(), fraction.end(), is_digit)) {
      return refuse();
    }
    int hundredths = 0;
    for (const char c : whole) hundredths = hundredths * 10 + (c - '0');
    hundredths *= 100;
    if (!fraction.empty()) hundredths += (fraction[0] - '0') * 10 + (fraction.size() > 1 ? fraction[1] - '0' : 0);
    settings.LogMinFreeBytes = 0;
    settings.LogMinFreePercent = hundredths / 100.0;
    return base::Status::Ok();
  }
  std::string_view digits = value;
  std::uint64_t unit = 1;
  if (const char last = value.back(); !is_digit(last)) {
    const std::string_view units = "KMGT";
    const std::size_t power = units.find(static_cast<char>(last & ~0x20));
    if (power == std::string_view::npos) return refuse();
    unit = std::uint64_t{1} << (10 * (power + 1));
    digits.remove_suffix(1);
  }
  // Fifteen digits of bytes reach 909 TiB; with a unit the product is checked below.
  if (digits.empty() || digits.size() > 15 || !std::all_of(digits.begin(), digits.end(), is_digit)) return refuse();
  std::uint64_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 60;
  if (n > kMostBytes / unit) return refuse();
  settings.LogMinFreeBytes = n * unit;
  settings.LogMinFreePercent = 0;
  return base::Status::Ok();
}

// The TLS files and which listeners use them; nothing is read here.
base::Status TlsSettings(const std::function<const char*(const char*)>& get_env, Settings& settings) {
  const std::string_view cert = Env(get_env, "HOSTPROBE_TLS_CERT_FILE");
  const std::string_view key = Env(get_env, "HOSTPROBE_TLS_KEY_FILE");
  const std::string_view ca = Env(get_env, "HOSTPROBE_TLS_CLIENT_CA_FILE");
  const std::string_view metrics = Env(get_env, "HOSTPROBE_METRICS_TLS");
  if (cert.empty() != key.empty()) return base::Error(std::string(texts::kTlsPairAlone));
  if (!ca.empty() && cert.empty()) {
    return base::Error(base::StrCat({texts::kPrefix, "HOSTPROBE_TLS_CLIENT_CA_FILE", texts::kNeedsTlsPair}));
  }
  if (metrics != "" && metrics != "0" && metrics != "1") {
    return base::Error(base::StrCat({texts::kMetricsTlsPrefix, metrics, "\""}));
  }
  settings.MetricsTls = metrics == "1";
  if (settings.MetricsTls && cert.empty()) {
    return base::Error(base::StrCat({texts::kPrefix, "HOSTPROBE_METRICS_TLS=1", texts::kNeedsTlsPair}));
  }
  if (settings.MetricsTls && !settings.MetricsListen) return base::Error(std::string(texts::kMetricsTlsUnlistened));
  if (!cert.empty()) settings.Tls = server::TlsFiles{std::string(cert), std::string(key), std::string(ca)};
  return base::Status::Ok();
}

base::Status LoadOptional(const std::function<const char*(const char*)>& get_env, Settings& settings) {
  auto conns = CountSetting(Env(get_env, "HOSTPROBE_MAX_CONNS_PER_CLIENT"), "HOSTPROBE_MAX_CONNS_PER_CLIENT",
                            kDefaultMaxConnsPerClient, kMostMaxConnsPerClient);
  if (!conns.ok()) return std::move(conns).error();
  settings.MaxConnsPerClient = *conns;
  auto bodies = CountSetting(Env(get_env, "HOSTPROBE_BODY_MIB_IN_FLIGHT"), "HOSTPROBE_BODY_MIB_IN_FLIGHT",
                             kDefaultBodyMibInFlight, kMostBodyMibInFlight, kLeastBodyMibInFlight);
  if (!bodies.ok()) return std::move(bodies).error();
  settings.BodyBytesInFlight = *bodies << 20;
  auto listen = ListenSetting(Env(get_env, "HOSTPROBE_LISTEN"), "HOSTPROBE_LISTEN", settings.Listen);
  if (!listen.ok()) return std::move(listen).error();
  settings.Listen = *listen;
  if (const std::string_view url = Env(get_env, "HOSTPROBE_RATE_LIMIT_REDIS"); !url.empty()) {
    auto endpoint = ratelimit::ParseRedisUrl(url);
    if (!endpoint.ok()) return std::move(endpoint).error();
    settings.RateLimitRedis = std::move(endpoint).value();
  }
  if (const std::string_view metrics = Env(get_env, "HOSTPROBE_METRICS_LISTEN"); !metrics.empty()) {
    auto address = ListenSetting(metrics, "HOSTPROBE_METRICS_LISTEN", {});
    if (!address.ok()) return std::move(address).error();
    settings.MetricsListen = *address;
  }
  auto drain = CountSetting(Env(get_env, "HOSTPROBE_DRAIN_SECONDS"), "HOSTPROBE_DRAIN_SECONDS", 0, kMostDrainSeconds, 0);
  if (!drain.ok()) return std::move(drain).error();
  settings.DrainSeconds = *drain;
  if (const std::string_view items = Env(get_env, "HOSTPROBE_BATCH_ITEMS_IN_FLIGHT"); !items.empty()) {
    auto n = CountSetting(items, "HOSTPROBE_BATCH_ITEMS_IN_FLIGHT", handler::kDefaultBatchItemsInFlight,
                          handler::kMostBatchItemsInFlight, handler::kLeastBatchItemsInFlight);
    if (!n.ok()) return std::move(n).error();
    settings.BatchItemsInFlight = *n;
  }
  auto trusted = server::TrustedProxies::Parse(Env(get_env, "HOSTPROBE_TRUSTED_PROXIES"));
  if (!trusted.ok()) return std::move(trusted).error();
  settings.ClientAddresses.trusted = std::move(trusted).value();
  const std::string_view proxy_protocol = Env(get_env, "HOSTPROBE_PROXY_PROTOCOL");
  if (proxy_protocol != "" && proxy_protocol != "0" && proxy_protocol != "1") {
    return base::Error(base::StrCat({texts::kProxyProtocolPrefix, proxy_protocol, "\""}));
  }
  settings.ClientAddresses.proxy_protocol = proxy_protocol == "1";
  if (const std::string_view dir = Env(get_env, "HOSTPROBE_LOG_DIR"); !dir.empty()) settings.LogDirectory = dir;
  if (auto floor = LogMinFreeSetting(Env(get_env, "HOSTPROBE_LOG_MIN_FREE"), settings); !floor.ok()) return floor;
  if (settings.ClientAddresses.proxy_protocol && settings.ClientAddresses.trusted.empty()) {
    // Without trusted peers no connection would ever be read as proxied.
    return base::Error(std::string(texts::kProxyProtocolUntrusted));
  }
  return TlsSettings(get_env, settings);
}

base::Result<Settings> LoadPassword(const std::function<const char*(const char*)>& get_env, Settings settings) {
  if (const std::string_view password = Env(get_env, "BASIC_AUTH_PASSWORD"); !password.empty()) {
    settings.BasicAuthPassword = std::string(password);
    return settings;
  }

  const std::string file(Env(get_env, "BASIC_AUTH_PASSWORD_FILE"));
  if (file.empty()) {
    return base::Error(std::string(texts::kNoPassword));
  }
  auto content = ReadWholeFile(file);
  if (!content) {
    return base::Error(base::StrCat({texts::kUnreadablePasswordFilePrefix, file, ": ", content.error().Text()}));
  }
  std::string password = std::move(content).value();
  // The newline an editor or `echo` leaves at the end is not part of the password.
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  if (password.empty()) {
    return base::Error(base::StrCat({texts::kEmptyPasswordFilePrefix, file, texts::kEmptyPasswordFileSuffix}));
  }
  settings.BasicAuthPassword = std::move(password);
  return settings;
}

}  // namespace

base::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& get_env) {
  Settings settings;
  const std::string_view user = Env(get_env, "BASIC_AUTH_USER");
  settings.BasicAuthUser = std::string(user.empty() ? texts::kDefaultUser : user);
  // The password comes first: its absence is the refusal an operator most needs to see.
  auto loaded = LoadPassword(get_env, std::move(settings));
  if (!loaded.ok()) return loaded;
  if (auto optional = LoadOptional(get_env, *loaded); !optional.ok()) return std::move(optional).error();
  return loaded;
}

}  // namespace hostprobe::app

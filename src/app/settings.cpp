#include "app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/texts.h"
#include "base/decimal.h"
#include "base/str_cat.h"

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

// "A.B.C.D:PORT" with a port from 1 to 65535; empty means the default.
base::Result<ListenAddress> ListenSetting(std::string_view value, const char* name, ListenAddress fallback) {
  if (value.empty()) return fallback;
  const auto refuse = [&] {
    return base::Error(base::StrCat({texts::kPrefix, name, texts::kListenMiddle, value, "\""}));
  };
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(std::string(value.substr(0, colon)), ec);
  const std::string_view port_text = value.substr(colon + 1);
  // Only the canonical dotted quad, so that the address in an error reads as the operator wrote it.
  if (ec || address.to_string() != value.substr(0, colon)) return refuse();
  // No leading zero, so that the port in an error reads as the operator wrote it too.
  if (port_text.starts_with('0')) return refuse();
  const std::optional<std::uint16_t> port = base::ParseDecimalIn<std::uint16_t>(port_text, 1, 65535);
  if (!port) return refuse();
  return ListenAddress{address, *port};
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
  auto trusted = server::TrustedProxies::Parse(Env(get_env, "HOSTPROBE_TRUSTED_PROXIES"));
  if (!trusted.ok()) return std::move(trusted).error();
  settings.ClientAddresses.trusted = std::move(trusted).value();
  const std::string_view proxy_protocol = Env(get_env, "HOSTPROBE_PROXY_PROTOCOL");
  if (proxy_protocol != "" && proxy_protocol != "0" && proxy_protocol != "1") {
    return base::Error(base::StrCat({texts::kProxyProtocolPrefix, proxy_protocol, "\""}));
  }
  settings.ClientAddresses.proxy_protocol = proxy_protocol == "1";
  if (const std::string_view dir = Env(get_env, "HOSTPROBE_LOG_DIR"); !dir.empty()) settings.LogDirectory = dir;
  if (settings.ClientAddresses.proxy_protocol && settings.ClientAddresses.trusted.empty()) {
    // Without trusted peers no connection would ever be read as proxied.
    return base::Error(std::string(texts::kProxyProtocolUntrusted));
  }
  return base::Status::Ok();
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

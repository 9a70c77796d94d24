// The settings' texts: the one line on standard error before the process exits with status 2
// when a setting is refused, and the default user. Every line starts with kPrefix.
#pragma once

#include <string_view>

namespace hostprobe::app::texts {

inline constexpr std::string_view kPrefix = "hostprobe: ";
// The user when BASIC_AUTH_USER is unset or empty.
inline constexpr std::string_view kDefaultUser = "admin";

// Neither BASIC_AUTH_PASSWORD nor BASIC_AUTH_PASSWORD_FILE is set.
inline constexpr std::string_view kNoPassword =
    "hostprobe: BASIC_AUTH_PASSWORD is not set (set it, or BASIC_AUTH_PASSWORD_FILE to a file holding the password)";
// `hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE PATH: REASON`
inline constexpr std::string_view kUnreadablePasswordFilePrefix = "hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE ";
// `hostprobe: BASIC_AUTH_PASSWORD_FILE PATH holds no password`: empty, or a line feed alone.
inline constexpr std::string_view kEmptyPasswordFilePrefix = "hostprobe: BASIC_AUTH_PASSWORD_FILE ";
inline constexpr std::string_view kEmptyPasswordFileSuffix = " holds no password";

// `hostprobe: NAME must be a whole number from LEAST to MOST, not "VALUE"`
inline constexpr std::string_view kCountMiddle = " must be a whole number from ";
// `hostprobe: NAME must be an IPv4 address and port such as 0.0.0.0:8080, not "VALUE"`
inline constexpr std::string_view kListenMiddle = " must be an IPv4 address and port such as 0.0.0.0:8080, not \"";
// `hostprobe: NAME must be an IPv6 address in brackets and a port such as [::]:8080, not "VALUE"`
inline constexpr std::string_view kListenV6Middle =
    " must be an IPv6 address in brackets and a port such as [::]:8080, not \"";
// One of the TLS pair without the other.
inline constexpr std::string_view kTlsPairAlone =
    "hostprobe: HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE go together: set both or neither";
// `hostprobe: NAME needs HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE`
inline constexpr std::string_view kNeedsTlsPair = " needs HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE";
// `hostprobe: HOSTPROBE_METRICS_TLS must be 1 or 0, not "VALUE"`
inline constexpr std::string_view kMetricsTlsPrefix = "hostprobe: HOSTPROBE_METRICS_TLS must be 1 or 0, not \"";
// HOSTPROBE_METRICS_TLS=1 without a metrics listener.
inline constexpr std::string_view kMetricsTlsUnlistened =
    "hostprobe: HOSTPROBE_METRICS_TLS=1 needs HOSTPROBE_METRICS_LISTEN";
// Code of the ERROR entry of a SIGHUP reload whose pair did not load (the pair in use stays).
inline constexpr std::string_view kCodeTlsReload = "TLSRLD01";
// `TLS certificate reloaded from PATH`: the INFO entry of a reload that loaded.
inline constexpr std::string_view kTlsReloaded = "TLS certificate reloaded from ";
// `TLS certificate PATH expires in N days, at YYYY-MM-DD HH:MM:SS UTC`: the WARNING entry, at
// start and once a day, while the certificate in use ends within 14 days.
inline constexpr std::string_view kTlsExpiresPrefix = "TLS certificate ";
// Between the path and the whole days left (0 once it has ended).
inline constexpr std::string_view kTlsExpiresMiddle = " expires in ";
// Between the days left and the end in UTC.
inline constexpr std::string_view kTlsExpiresDays = " days, at ";
// `hostprobe: HOSTPROBE_PROXY_PROTOCOL must be 1 or 0, not "VALUE"`
inline constexpr std::string_view kProxyProtocolPrefix = "hostprobe: HOSTPROBE_PROXY_PROTOCOL must be 1 or 0, not \"";
// HOSTPROBE_PROXY_PROTOCOL=1 without HOSTPROBE_TRUSTED_PROXIES.
inline constexpr std::string_view kProxyProtocolUntrusted =
    "hostprobe: HOSTPROBE_PROXY_PROTOCOL=1 needs HOSTPROBE_TRUSTED_PROXIES";

}  // namespace hostprobe::app::texts

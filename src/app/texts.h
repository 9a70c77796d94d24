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
// `hostprobe: HOSTPROBE_PROXY_PROTOCOL must be 1 or 0, not "VALUE"`
inline constexpr std::string_view kProxyProtocolPrefix = "hostprobe: HOSTPROBE_PROXY_PROTOCOL must be 1 or 0, not \"";
// HOSTPROBE_PROXY_PROTOCOL=1 without HOSTPROBE_TRUSTED_PROXIES.
inline constexpr std::string_view kProxyProtocolUntrusted =
    "hostprobe: HOSTPROBE_PROXY_PROTOCOL=1 needs HOSTPROBE_TRUSTED_PROXIES";

}  // namespace hostprobe::app::texts

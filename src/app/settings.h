// The service's settings, read from the environment at start: the one Basic-auth user and its
// password, and the optional HOSTPROBE_* settings whose defaults keep the service's standard behaviour.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace hostprobe::app {

// Far above what any real client holds, so that only a flood reaches it.
inline constexpr std::size_t kDefaultMaxConnsPerClient = 1024;
inline constexpr std::size_t kMostMaxConnsPerClient = 1'000'000;

struct Settings {
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  // HOSTPROBE_MAX_CONNS_PER_CLIENT: open connections one client address may hold at once.
  std::size_t MaxConnsPerClient = kDefaultMaxConnsPerClient;
};

// Reads BASIC_AUTH_USER ("admin" when unset or empty), the password from BASIC_AUTH_PASSWORD when
// it is not empty, else the content of the file named by BASIC_AUTH_PASSWORD_FILE less one trailing
// line feed ("\n" or "\r\n"); HOSTPROBE_MAX_CONNS_PER_CLIENT (a whole number from 1 to 1000000,
// default 1024; unset or empty means the default). get_env answers nullptr for an unset variable.
// Error: the one line (no line feed) to print on standard error; it names the missing setting and
// never contains a password. Reads the password file, nothing else.
base::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& get_env);

}  // namespace hostprobe::app

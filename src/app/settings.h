// The service's only settings: the one Basic-auth user and its password, read from the environment
// at start.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace hostprobe::app {

struct Settings {
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
};

// Reads BASIC_AUTH_USER ("admin" when unset or empty), the password from BASIC_AUTH_PASSWORD when
// it is not empty, else the content of the file named by BASIC_AUTH_PASSWORD_FILE less one trailing
// line feed ("\n" or "\r\n"). get_env answers nullptr for an unset variable.
// Error: the one line (no line feed) to print on standard error; it names the missing setting and
// never contains a password. Reads the password file, nothing else.
base::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& get_env);

}  // namespace hostprobe::app

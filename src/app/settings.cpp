#include "app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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

// A whole number from 1 to most, digits only; empty means the default.
base::Result<std::size_t> CountSetting(std::string_view value, const char* name, std::size_t fallback,
                                       std::size_t most) {
  if (value.empty()) return fallback;
  std::size_t n = 0;
  bool ok = value.size() <= 9;
  for (const char c : value) {
    if (c < '0' || c > '9') ok = false;
    if (ok) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || n < 1 || n > most) {
    return base::Error("hostprobe: " + std::string(name) + " must be a whole number from 1 to " +
                       std::to_string(most) + ", not \"" + std::string(value) + "\"");
  }
  return n;
}

base::Status LoadOptional(const std::function<const char*(const char*)>& get_env, Settings& settings) {
  auto conns = CountSetting(Env(get_env, "HOSTPROBE_MAX_CONNS_PER_CLIENT"), "HOSTPROBE_MAX_CONNS_PER_CLIENT",
                            kDefaultMaxConnsPerClient, kMostMaxConnsPerClient);
  if (!conns.ok()) return std::move(conns).error();
  settings.MaxConnsPerClient = *conns;
  return base::Status::Ok();
}

base::Result<Settings> LoadPassword(const std::function<const char*(const char*)>& get_env, Settings settings) {
  if (const std::string_view password = Env(get_env, "BASIC_AUTH_PASSWORD"); !password.empty()) {
    settings.BasicAuthPassword = std::string(password);
    return settings;
  }

  const std::string file(Env(get_env, "BASIC_AUTH_PASSWORD_FILE"));
  if (file.empty()) {
    return base::Error(
        "hostprobe: BASIC_AUTH_PASSWORD is not set (set it, or BASIC_AUTH_PASSWORD_FILE to a file holding the "
        "password)");
  }
  auto content = ReadWholeFile(file);
  if (!content) {
    return base::Error("hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE " + file + ": " + content.error().Text());
  }
  std::string password = std::move(content).value();
  // The newline an editor or `echo` leaves at the end is not part of the password.
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  if (password.empty()) return base::Error("hostprobe: BASIC_AUTH_PASSWORD_FILE " + file + " holds no password");
  settings.BasicAuthPassword = std::move(password);
  return settings;
}

}  // namespace

base::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& get_env) {
  Settings settings;
  const std::string_view user = Env(get_env, "BASIC_AUTH_USER");
  settings.BasicAuthUser = user.empty() ? "admin" : std::string(user);
  // The password comes first: its absence is the refusal an operator most needs to see.
  auto loaded = LoadPassword(get_env, std::move(settings));
  if (!loaded.ok()) return loaded;
  if (auto optional = LoadOptional(get_env, *loaded); !optional.ok()) return std::move(optional).error();
  return loaded;
}

}  // namespace hostprobe::app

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

}  // namespace

base::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& get_env) {
  Settings settings;
  const std::string_view user = Env(get_env, "BASIC_AUTH_USER");
  settings.BasicAuthUser = user.empty() ? "admin" : std::string(user);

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

}  // namespace hostprobe::app

#include "app/tls_upkeep.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "app/texts.h"
#include "base/error.h"
#include "base/str_cat.h"
#include "logging/logging.h"

namespace hostprobe::app {

namespace {

std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(text, n);
}

}  // namespace

base::Result<std::shared_ptr<server::TlsCredentials>> LoadTlsAtStart(const server::TlsFiles& files) {
  auto loaded = server::TlsCredentials::Load(files);
  if (!loaded.ok()) return base::Error(base::StrCat({texts::kPrefix, loaded.error().Text()}));
  return loaded;
}

bool WarnIfExpiring(const server::TlsCredentials& tls, const std::string& cert_file,
                    std::chrono::system_clock::time_point now) {
  const auto not_after = tls.NotAfter();
  if (not_after - now > kTlsExpiryWarning) return false;
  const auto days = not_after > now ? std::chrono::duration_cast<std::chrono::hours>(not_after - now).count() / 24 : 0;
  logging::log(base::StrCat({texts::kTlsExpiresPrefix, cert_file, texts::kTlsExpiresMiddle, std::to_string(days),
                             texts::kTlsExpiresDays, UtcText(not_after)}),
               "WARNING");
  return true;
}

bool ReloadTls(server::TlsCredentials& tls, const std::string& cert_file) {
  base::Status reloaded = tls.Reload();
  if (!reloaded.ok()) {
    logging::Error(reloaded.error(), texts::kCodeTlsReload);
    return false;
  }
  logging::Info(base::StrCat({texts::kTlsReloaded, cert_file}));
  return true;
}

void KeepTlsCurrent(server::TlsCredentials& tls, std::string cert_file, sigset_t reload) {
  constexpr std::chrono::hours kDay{24};
  auto next_check = std::chrono::steady_clock::now() + kDay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(next_check - std::chrono::steady_clock::now());
    const timespec wait{static_cast<std::time_t>(std::max<long long>(left.count(), 0)), 0};
    const int signal_number = sigtimedwait(&reload, nullptr, &wait);
    if (signal_number > 0) {
      ReloadTls(tls, cert_file);
      // A new certificate is judged at once, not up to a day later.
      WarnIfExpiring(tls, cert_file, std::chrono::system_clock::now());
    } else if (errno == EAGAIN) {
      WarnIfExpiring(tls, cert_file, std::chrono::system_clock::now());
      next_check = std::chrono::steady_clock::now() + kDay;
    }
  }
}

}  // namespace hostprobe::app

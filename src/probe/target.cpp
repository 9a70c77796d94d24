#include "probe/target.h"

namespace hostprobe::probe {

std::int64_t DialPort(const address::URL& url) { return url.Port == 0 ? 80 : url.Port; }

std::string DialHost(const address::URL& url) {
  std::string host;
  host.reserve(url.Subdomain.size() + url.Domain.size() + url.TLD.size() + 2);
  if (!url.Subdomain.empty()) {
    host.append(url.Subdomain).push_back('.');
  }
  host.append(url.Domain).push_back('.');
  host.append(url.TLD);
  return host;
}

std::string DialAddress(const address::URL& url) {
  return DialHost(url) + ":" + std::to_string(DialPort(url));
}

DialTarget ToDialTarget(const address::URL& url) { return DialTarget{DialHost(url), DialPort(url)}; }

}  // namespace hostprobe::probe

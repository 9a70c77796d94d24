#include "fetcher/target.h"

namespace hostprobe::fetcher {

std::int64_t DialPort(const domainer::URL& url) { return url.Port == 0 ? 80 : url.Port; }

std::string DialHost(const domainer::URL& url) {
  std::string host;
  host.reserve(url.Subdomain.size() + url.Domain.size() + url.TLD.size() + 2);
  if (!url.Subdomain.empty()) {
    host.append(url.Subdomain).push_back('.');
  }
  host.append(url.Domain).push_back('.');
  host.append(url.TLD);
  return host;
}

std::string DialAddress(const domainer::URL& url) {
  return DialHost(url) + ":" + std::to_string(DialPort(url));
}

DialTarget ToDialTarget(const domainer::URL& url) { return DialTarget{DialHost(url), DialPort(url)}; }

}  // namespace hostprobe::fetcher

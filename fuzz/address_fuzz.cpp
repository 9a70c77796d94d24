// Arbitrary bytes through the address cutter and the public-suffix lookup (no log file, and a
// stand-in for the system resolver). On success every record must keep the promises that the probes
// build on, among them that neither the registrable domain the cutter resolves nor the name a probe
// dials ever hands the system resolver an address in disguise, or yields an address at all when
// the guard keeps it from the resolver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address/cut.h"
#include "address/idna.h"
#include "address/public_suffix.h"
#include "probe/target.h"
#include "guarded_lookup.h"
#include "net/host_name.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsTail(std::string_view text, std::string_view tail) {
  return tail.size() <= text.size() && text.substr(text.size() - tail.size()) == tail;
}

// The host as the cutting steps define it, found independently of the cutter.
std::string_view HostOf(std::string_view text) {
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find('/'));
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  return text.substr(0, text.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hostprobe::address;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view suffix = PublicSuffix(text);
  Check(IsTail(text, suffix));
  const auto registrable = EffectiveTLDPlusOne(text);
  if (registrable.ok()) {
    Check(IsTail(text, *registrable));
    Check(registrable->size() > suffix.size() + 1);
    Check(IsTail(*registrable, suffix));
    Check((*registrable)[registrable->size() - suffix.size() - 1] == '.');
    Check(registrable->find('.') == registrable->size() - suffix.size() - 1);
  }

  const auto url = Cut(text);
  if (!url.ok()) return 0;
  const std::string_view host = HostOf(text);
  Check(url->FullURL == text);
  Check(!url->Domain.empty() && !url->TLD.empty());
  Check(url->Hostname == url->Domain + "." + url->TLD);
  Check((url->Subdomain.empty() ? url->Hostname : url->Subdomain + "." + url->Hostname) == host);
  Check(url->TLD == PublicSuffix(host));
  Check(url->Path.empty() || url->Path.front() == '/');
  Check(url->IPAddress.empty());
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    Check(url->Protocol == ToLowerUnicode(text.substr(0, scheme)));
  } else {
    Check(url->Protocol == "http");
  }
  for (const Query& q : url->Query) {
    Check(q.Key.find_first_of("&=") == std::string::npos);
    Check(q.Value.find_first_of("&=") == std::string::npos);
  }
  for (const std::string& name : {url->Hostname, hostprobe::probe::DialHost(*url)}) {
    const auto found = GuardedLookup(name);
    Check(!hostprobe::net::KeptFromResolver(name) || !found.ok());
  }
  return 0;
}

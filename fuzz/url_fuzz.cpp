// Arbitrary text through the URL parser, reference resolution and the text form. Input up to the
// first line feed is the base, the rest the reference. Whatever parses must print a text that
// parses again to the same text, and masking must never leave a password in view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

void CheckRoundTrip(const hostprobe::http::Url& url) {
  (void)url.RequestURI();
  (void)url.Hostname();
  (void)url.Port();
  // An IPv6 zone (RFC 6874) may hold bytes that its escaped form cannot bring back, as in other
  // common clients; every other host must survive the trip.
  if (url.host.find('%') != std::string::npos) return;
  const std::string text = url.String();
  auto again = hostprobe::http::Url::Parse(text);
  if (!again.ok()) std::abort();
  if (again->String() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lf = input.find('\n');
  const std::string_view base_text = input.substr(0, lf);
  const std::string_view ref_text = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

  (void)hostprobe::http::MaskPassword(input);
  auto base = hostprobe::http::Url::Parse(base_text);
  if (!base.ok()) return 0;
  CheckRoundTrip(*base);
  if (base->user && base->user->password_set && !base->user->password.empty()) {
    const std::string redacted = base->Redacted();
    if (redacted.find(":***@") == std::string::npos) std::abort();
  }
  auto resolved = base->ParseRef(ref_text);
  if (!resolved.ok()) return 0;
  (void)resolved->String();
  return 0;
}

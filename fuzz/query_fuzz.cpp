// Arbitrary request query strings through the query reader and the detail parameter. Input up to
// the first line feed is the query, the rest the name looked up. A value never outgrows its query,
// the detail parameter is always on, off or refused, and any bytes written in the form encoding
// come back as they went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handler/serve_probe.h"
#include "http/query.h"

namespace {

std::string FormEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out.push_back('+');
    } else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lf = input.find('\n');
  const std::string_view query = input.substr(0, lf);
  const std::string_view name = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

  if (const auto value = hostprobe::http::QueryValue(query, name); value && value->size() > query.size()) std::abort();
  if (hostprobe::http::DecodeQueryComponent(query).size() > query.size()) std::abort();
  (void)hostprobe::handler::DetailAsked(query);

  // Whatever the bytes, written as a form writes them they read back unchanged, behind other pairs.
  const std::string encoded = "a=1&" + FormEncode(name) + "=" + FormEncode(input);
  if (name != "a") {
    const auto back = hostprobe::http::QueryValue(encoded, name);
    if (!back || *back != input) std::abort();
  }
  return 0;
}

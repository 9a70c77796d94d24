// Arbitrary text through the strict Base64 decoder of the Authorization header. Whatever it
// accepts must have the length of the standard encoding of what it returns (only unused trailing
// bits may differ), and the standard encoding of any bytes must be accepted and give those bytes
// back (RFC 4648 section 4).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "middleware/basic_auth.h"

namespace {

std::string Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using hostprobe::middleware::DecodeStrictBase64;

  if (auto decoded = DecodeStrictBase64(input)) {
    const std::string canonical = Encode(*decoded);
    if (canonical.size() != input.size()) std::abort();
    // Everything but the last data character (whose unused bits may differ) must match exactly.
    const std::size_t data_chars = canonical.find('=') == std::string::npos ? canonical.size() : canonical.find('=');
    if (data_chars > 0 && input.substr(0, data_chars - 1) != std::string_view(canonical).substr(0, data_chars - 1)) std::abort();
    if (input.substr(data_chars) != std::string_view(canonical).substr(data_chars)) std::abort();
    auto again = DecodeStrictBase64(canonical);
    if (!again || *again != *decoded) std::abort();
  }
  const std::string encoded = Encode(input);
  auto back = DecodeStrictBase64(encoded);
  if (!back || *back != input) std::abort();
  return 0;
}

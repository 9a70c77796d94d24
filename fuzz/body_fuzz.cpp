// Request-body decoding on arbitrary bytes: the first byte picks the "Content-Encoding" value, the
// rest is the body. Decoding must never crash nor return more than the cap; an unknown coding
// alone must hand the body back untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kEncodings[] = {"gzip",       "deflate",       "br",     "brotli",
                                                    "gzip, br",   "deflate, gzip", "br,gzip", "gzip, identity"};
  if (size == 0) return 0;
  const std::string_view encoding = kEncodings[data[0] % std::size(kEncodings)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string decoded = hostprobe::wire::DecodeBody(encoding, body);
  if (decoded.size() > hostprobe::wire::kMaxDecodedBodyBytes) std::abort();
  if (hostprobe::wire::DecodeBody("identity", body) != body) std::abort();
  return 0;
}

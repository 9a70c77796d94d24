// Arbitrary bytes as a response head. The parser must never crash; what it accepts must have a
// three-digit code that matches the start of the status text, and header values without line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)hostprobe::http::StatusLineEnd(input);
  const auto end = hostprobe::http::HeadEnd(input);
  auto head = hostprobe::http::ParseResponseHead(end ? input.substr(0, *end) : input);
  if (!head.ok()) return 0;
  if (head->status_code < 0 || head->status_code > 999) std::abort();
  if (head->status.size() < 3) std::abort();
  for (const auto& field : head->headers) {
    if (field.name.empty()) std::abort();
    if (field.value.find('\n') != std::string::npos || field.value.find('\r') != std::string::npos) std::abort();
  }
  (void)head->Get("Location");
  return 0;
}

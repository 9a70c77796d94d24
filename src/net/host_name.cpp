#include "net/host_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace hostprobe::net {
namespace {

bool HoldsNonNameByte(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// inet_aton itself decides, not a grammar of our own: what counts is exactly what glibc accepts
// (one to four parts, each decimal, octal or hexadecimal).
bool ReadsAsIPv4(std::string_view name) {
  const std::size_t end = name.find_last_not_of(" \t\n\v\f\r.");
  if (end == std::string_view::npos) return false;
  const std::string text(name.substr(0, end + 1));
  in_addr ignored{};
  return inet_aton(text.c_str(), &ignored) != 0;
}

}  // namespace

bool KeptFromResolver(std::string_view name) { return HoldsNonNameByte(name) || ReadsAsIPv4(name); }

}  // namespace hostprobe::net

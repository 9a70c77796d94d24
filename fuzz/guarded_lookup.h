// A lookup as the service makes it, with a stand-in for the system resolver that stops the fuzzer
// when it is handed a name the address guard should have kept from it (net/host_name.h).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "net/host_name.h"
#include "net/resolve.h"

inline hostprobe::base::Result<std::vector<boost::asio::ip::address>> GuardedLookup(const std::string& name) {
  const hostprobe::net::Resolver system =
      [](const std::string& asked) -> hostprobe::base::Result<std::vector<boost::asio::ip::address>> {
    if (hostprobe::net::KeptFromResolver(asked)) std::abort();
    return std::vector<boost::asio::ip::address>{};
  };
  return hostprobe::net::ResolveHostWith(name, system);
}

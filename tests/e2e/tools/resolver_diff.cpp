// Looks each name given on the command line up three ways and prints one line per name, fields
// separated by tabs: the name; getaddrinfo's answer (as ResolveHost gives it); the in-process
// resolver's own answer ("not taken" when it does not take the name, "left to getaddrinfo" when it
// hands the name on); and the answer the service's asynchronous lookup gives. An answer is
// "ok" and the addresses in order, or "error" and the error's text. For tests/e2e/test_resolver_diff.py.
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/dns_lookup.h"
#include "net/resolve.h"

namespace {

using hostprobe::net::DnsAnswer;

std::string Show(const DnsAnswer& answer) {
  if (!answer.ok()) return "error " + answer.error().Text();
  std::string out = "ok";
  for (const auto& a : answer.value()) out += " " + hostprobe::net::AddressText(a);
  return out;
}

std::string InProcess(const std::string& name) {
  if (!hostprobe::net::DnsLookupTakes(name)) return "not taken";
  std::promise<std::optional<DnsAnswer>> got;
  hostprobe::net::LookUpInDns(name, [&got](std::optional<DnsAnswer> answer) { got.set_value(std::move(answer)); });
  const std::optional<DnsAnswer> answer = got.get_future().get();
  return answer ? Show(*answer) : "left to getaddrinfo";
}

std::string Service(const std::string& name) {
  boost::asio::io_context io;
  std::string shown = "no answer";
  auto lookup = [&name, &shown]() -> boost::asio::awaitable<void> {
    shown = Show(co_await hostprobe::net::ResolveHostAsync(name));
  };
  boost::asio::co_spawn(io, lookup(), boost::asio::detached);
  io.run();
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    std::cout << name << '\t' << Show(hostprobe::net::ResolveHost(name)) << '\t' << InProcess(name) << '\t'
              << Service(name) << std::endl;
  }
  return 0;
}

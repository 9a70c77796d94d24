#include "http_client/connect.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/decimal.h"
#include "base/str_cat.h"
#include "http_client/connection.h"
#include "http_client/trace.h"
#include "net/dial.h"
#include "net/fd_gate.h"
#include "net/resolve.h"
#include "net/texts.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Addresses = base::Result<std::vector<asio::ip::address>>;

// RFC 3986 section 3.2.3: a port is any run of digits, leading zeros included ("000080" is 80);
// only its value has to be a TCP port. Empty when it is not one.
std::optional<std::uint16_t> TcpPort(std::string_view digits) { return base::ParseDecimalIn<std::uint16_t>(digits); }

// What LookUpBefore's caller and its lookup share. The lookup may complete on another thread than
// the wait: `mutex` guards `waiting` and `answer`, and the timer is cancelled only under it while
// the caller still waits.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mutex;
  bool waiting = true;
  std::optional<Addresses> answer;
  asio::steady_timer timer;
};

asio::awaitable<void> LookUp(std::shared_ptr<PendingLookup> pending, std::string host) {
  Addresses answer = co_await net::ResolveHostAsync(host);
  std::lock_guard lock(pending->mutex);
  if (!pending->waiting) co_return;
  pending->answer.emplace(std::move(answer));
  pending->timer.cancel();
}

// net::ResolveHostAsync's shared lookup, waited for until `deadline` at most. Past it this caller
// gives up with the text of net's own deadline form, while the lookup runs on for whoever else
// shares it.
asio::awaitable<Addresses> LookUpBefore(std::string host, Clock::time_point deadline) {
  auto pending = std::make_shared<PendingLookup>(co_await asio::this_coro::executor);
  pending->timer.expires_at(deadline);
  // The wait starts before the lookup, which may answer at once (from the hosts file) and must
  // then find a wait to cancel. Once the wait has started it may end on another thread and this
  // initiation object with it, so the lookup takes only the arguments.
  auto initiate = [](auto handler, std::shared_ptr<PendingLookup> pending, std::string host) {
    const auto ex = pending->timer.get_executor();
    pending->timer.async_wait(std::move(handler));
    asio::co_spawn(ex, LookUp(std::move(pending), std::move(host)), asio::detached);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token, pending, host);
  std::optional<Addresses> answer;
  {
    std::lock_guard lock(pending->mutex);
    pending->waiting = false;
    answer = std::move(pending->answer);
  }
  if (!answer) co_return base::Error(base::StrCat({net::texts::kLookupPrefix, host, ": ", net::texts::kIoTimeout}));
  co_return std::move(*answer);
}

// net::ConnectAny names the port in decimal; the client has always named it as the URL writes it,
// which differs only by leading zeros.
base::Error PortAsWritten(base::Error error, const std::vector<asio::ip::address>& addresses, std::uint16_t port,
                          const std::string& written) {
  if (written == std::to_string(port)) return error;
  const std::string& text = error.Text();
  for (const auto& address : addresses) {
    const std::string dialled = base::StrCat({net::texts::kDialAddressPrefix, net::EndpointText(address, port), ":"});
    if (text.starts_with(dialled)) {
      return base::Error(
          base::StrCat({net::texts::kDialAddressPrefix, JoinHostPort(net::AddressText(address), written)}) +
          text.substr(dialled.size() - 1));
    }
  }
  return error;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Connect(std::string host, std::string port,
                                                                   Clock::duration limit, ExchangeTrace* trace) {
  // Worded as the probe's own dialler words it, but with the port text alone named.
  const std::optional<std::uint16_t> number = TcpPort(port);
  if (!number) {
    // The URL names no port a connection can go to: nothing is looked up or dialled.
    if (trace != nullptr) trace->Enter(base::ProbePhase::kParse);
    co_return base::Error(base::StrCat({net::texts::kInvalidPortPrefix, port, net::texts::kInvalidPortSuffix}));
  }

  const Clock::time_point start = Clock::now();
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  std::vector<asio::ip::address> addresses;
  if (!not_literal) {
    addresses.push_back(literal);
  } else {
    // A name the hosts file settles needs neither a lookup thread nor a wait under the limit.
    std::optional<Addresses> resolved = net::ResolveHostAtOnce(host);
    if (!resolved) resolved.emplace(co_await LookUpBefore(host, start + limit));
    if (!resolved->ok()) co_return base::Error(base::StrCat({net::texts::kDialPrefix, resolved->error().Text()}));
    addresses = std::move(**resolved);
  }
  if (addresses.empty())
    co_return base::Error(
        base::StrCat({net::texts::kDialPrefix, net::texts::kLookupPrefix, host, ": ", net::texts::kNoSuchHost}));
  const Clock::time_point lookup_end = Clock::now();
  const Clock::duration looked_up = lookup_end - start;
  if (trace != nullptr) {
    trace->times.Mark(base::ProbePhase::kDns, lookup_end);
    trace->Enter(base::ProbePhase::kConnect);
  }

  // Taken before the clock starts again, as the reachability probe does: waiting for a free
  // descriptor is this process's doing, not the target's.
  net::DescriptorGate::Permit permit = co_await net::DescriptorGate::Shared().Acquire();
  net::DialResult dialled = co_await net::ConnectAny(addresses, *number, Clock::now() + (limit - looked_up));
  if (trace != nullptr) {
    if (!dialled.error) {
      trace->times.Mark(base::ProbePhase::kConnect, Clock::now());
      trace->remote = dialled.remote;
    } else if (!dialled.failed.empty()) {
      // The address reported in the error is the first that failed.
      trace->remote.emplace(dialled.failed.front().address, *number);
    }
    if (trace->want_facts) trace->failed = std::move(dialled.failed);
  }
  if (dialled.error) co_return PortAsWritten(std::move(*dialled.error), addresses, *number, port);
  auto conn = std::make_shared<Connection>(std::move(permit), std::move(*dialled.socket));
  conn->remote = dialled.remote;
  co_return conn;
}

}  // namespace hostprobe::http_client

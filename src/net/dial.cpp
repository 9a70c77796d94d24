#include "net/dial.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/resolve.h"

namespace hostprobe::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A silent first address must not use up the whole limit when others may answer; below this share
// an attempt would give up before a single SYN retransmission (RFC 6298 starts at 1 s).
constexpr Clock::duration kMinimumShare = std::chrono::seconds(2);

Clock::time_point ShareOfRemaining(Clock::time_point now, Clock::time_point deadline, std::size_t left) {
  const Clock::duration remaining = deadline - now;
  Clock::duration share = remaining / static_cast<Clock::rep>(left);
  if (share < kMinimumShare) {
    share = remaining < kMinimumShare ? remaining : kMinimumShare;
  }
  return now + share;
}

DialResult Failure(std::string text, bool refused = false) {
  DialResult result;
  result.error.emplace(std::move(text));
  result.refused = refused;
  return result;
}

// Starts a non-blocking connect on the open socket: in_progress while the handshake runs.
boost::system::error_code StartConnect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
  // An interrupted connect goes on in the background, as one in progress does.
  return {errno == EINTR ? EINPROGRESS : errno, boost::system::system_category()};
}

// Once the socket turned writable, a second connect tells in one call what Asio's own connect asks
// poll and getsockopt for: 0 when established, the handshake's failure, or EALREADY while it
// still runs.
boost::system::error_code FinishConnect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  for (;;) {
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
    if (errno == EISCONN) return {};
    if (errno != EINTR) return {errno, boost::system::system_category()};
  }
}

}  // namespace

std::string EndpointText(const asio::ip::address& address, std::uint16_t port) {
  std::string text = AddressText(address);
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    text = "[" + text + "]";
  }
  return text + ":" + std::to_string(port);
}

std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

asio::awaitable<DialResult> DialTcp(std::string host, std::int64_t port, Clock::duration limit) {
  if (port < 0 || port > 65535) {
    co_return Failure("dial tcp: address " + std::to_string(port) + ": invalid port");
  }
  Lookup lookup = co_await ResolveWithin(host, limit);
  // The limit counts from the lookup's start: time spent waiting for a lookup thread is not the
  // target's.
  const Clock::time_point deadline = Clock::now() + (limit - lookup.took);
  const auto& resolved = lookup.result;
  if (!resolved.ok()) {
    co_return Failure("dial tcp: " + resolved.error().Text());
  }
  const auto& addresses = resolved.value();
  if (addresses.empty()) {
    co_return Failure("dial tcp: lookup " + host + ": no such host");
  }

  co_return co_await ConnectAny(addresses, static_cast<std::uint16_t>(port), deadline);
}

asio::awaitable<DialResult> ConnectAny(const std::vector<asio::ip::address>& addresses, std::uint16_t tcp_port,
                                       Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<DialResult> first_failure;
  auto remember = [&first_failure](DialResult failure) {
    if (!first_failure) {
      first_failure = std::move(failure);
    }
  };

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const tcp::endpoint endpoint(addresses[i], tcp_port);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      remember(Failure("dial tcp " + EndpointText(addresses[i], tcp_port) + ": i/o timeout"));
      break;
    }

    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      remember(Failure("dial tcp " + EndpointText(addresses[i], tcp_port) + ": socket: " + Reason(ec)));
      continue;
    }

    bool timed_out = false;
    boost::system::error_code connect_ec = StartConnect(socket, endpoint);
    if (connect_ec == asio::error::in_progress) {
      asio::steady_timer timer(executor);
      timer.expires_at(ShareOfRemaining(now, deadline, addresses.size() - i));
      do {
        // Both operations have completed when the group resumes us, so neither outlives its object.
        auto [order, wait_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(socket.async_wait(tcp::socket::wait_write, asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        timed_out = order[0] != 0 || wait_ec == asio::error::operation_aborted;
        if (timed_out) break;
        connect_ec = wait_ec ? wait_ec : FinishConnect(socket, endpoint);
        // Writable before the handshake ended is a spurious wake: wait on.
      } while (connect_ec == asio::error::already_started);
    }

    if (!connect_ec) {
      DialResult connected;
      connected.socket.emplace(std::move(socket));
      connected.remote = endpoint;
      co_return connected;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    if (timed_out) {
      remember(Failure("dial tcp " + EndpointText(addresses[i], tcp_port) + ": i/o timeout"));
    } else {
      remember(Failure("dial tcp " + EndpointText(addresses[i], tcp_port) + ": connect: " + Reason(connect_ec),
                       connect_ec == asio::error::connection_refused));
    }
  }
  if (!first_failure) {
    co_return Failure("dial tcp: no address to dial");
  }
  co_return std::move(*first_failure);
}

}  // namespace hostprobe::net

#include "net/dial.h"

#include <sys/socket.h>
#include <unistd.h>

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

#include "base/str_cat.h"
#include "net/connect_watch.h"
#include "net/resolve.h"
#include "net/texts.h"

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

// Starts a connect on a non-blocking socket: in_progress while the handshake runs.
boost::system::error_code StartConnect(int fd, const tcp::endpoint& endpoint) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
  // An interrupted connect goes on in the background, as one in progress does.
  return {errno == EINTR ? EINPROGRESS : errno, boost::system::system_category()};
}

// Once the socket turned writable, a second connect tells in one call what Asio's own connect asks
// poll and getsockopt for: 0 when established, the handshake's failure, or EALREADY while it
// still runs.
boost::system::error_code FinishConnect(int fd, const tcp::endpoint& endpoint) {
  for (;;) {
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
    if (errno == EISCONN) return {};
    if (errno != EINTR) return {errno, boost::system::system_category()};
  }
}

// What a failed attempt on one address leaves: its text, and whether the peer refused.
DialResult AttemptFailure(const tcp::endpoint& endpoint, bool timed_out, const boost::system::error_code& ec) {
  const std::string where =
      base::StrCat({texts::kDialAddressPrefix, EndpointText(endpoint.address(), endpoint.port())});
  if (timed_out) return Failure(base::StrCat({where, ": ", texts::kIoTimeout}));
  return Failure(base::StrCat({where, texts::kConnectStep, Reason(ec)}), ec == asio::error::connection_refused);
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
    co_return Failure(base::StrCat({texts::kInvalidPortPrefix, std::to_string(port), texts::kInvalidPortSuffix}));
  }
  Lookup lookup = co_await ResolveWithin(host, limit);
  // The limit counts from the lookup's start: time spent waiting for a lookup thread is not the
  // target's.
  const Clock::time_point deadline = Clock::now() + (limit - lookup.took);
  const auto& resolved = lookup.result;
  if (!resolved.ok()) {
    co_return Failure(base::StrCat({texts::kDialPrefix, resolved.error().Text()}));
  }
  const auto& addresses = resolved.value();
  if (addresses.empty()) {
    co_return Failure(base::StrCat({texts::kDialPrefix, texts::kLookupPrefix, host, ": ", texts::kNoSuchHost}));
  }

  co_return co_await ConnectAny(addresses, static_cast<std::uint16_t>(port), deadline);
}

namespace {

// Tries each address in turn, `attempt(endpoint, until)` on one address, until one connects, all
// before `deadline`; each address gets its share of what is left (ShareOfRemaining). When all
// fail, the first failure stands.
template <typename Attempt>
asio::awaitable<DialResult> EachAddress(const std::vector<asio::ip::address>& addresses, std::uint16_t tcp_port,
                                        Clock::time_point deadline, Attempt attempt) {
  std::optional<DialResult> first_failure;
  std::vector<FailedAttempt> failed;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const tcp::endpoint endpoint(addresses[i], tcp_port);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      DialResult late = AttemptFailure(endpoint, true, {});
      failed.push_back({addresses[i], late.error->Text()});
      if (!first_failure) first_failure = std::move(late);
      break;
    }
    DialResult result = co_await attempt(endpoint, ShareOfRemaining(now, deadline, addresses.size() - i));
    if (!result.error) {
      result.failed = std::move(failed);
      co_return result;
    }
    failed.push_back({addresses[i], result.error->Text()});
    if (!first_failure) first_failure = std::move(result);
  }
  if (!first_failure) co_return Failure(std::string(texts::kNoAddressToDial));
  first_failure->failed = std::move(failed);
  co_return std::move(*first_failure);
}

DialResult SocketFailure(const tcp::endpoint& endpoint, const boost::system::error_code& ec) {
  return Failure(base::StrCat(
      {texts::kDialAddressPrefix, EndpointText(endpoint.address(), endpoint.port()), texts::kSocketStep, Reason(ec)}));
}

asio::awaitable<DialResult> ConnectOne(tcp::endpoint endpoint, Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return SocketFailure(endpoint, ec);

  bool timed_out = false;
  ec = StartConnect(socket.native_handle(), endpoint);
  if (ec == asio::error::in_progress) {
    asio::steady_timer timer(executor);
    timer.expires_at(until);
    do {
      // Both operations have completed when the group resumes us, so neither outlives its object.
      auto [order, wait_ec, timer_ec] =
          co_await asio::experimental::make_parallel_group(socket.async_wait(tcp::socket::wait_write, asio::deferred),
                                                           timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)timer_ec;
      timed_out = order[0] != 0 || wait_ec == asio::error::operation_aborted;
      if (timed_out) break;
      ec = wait_ec ? wait_ec : FinishConnect(socket.native_handle(), endpoint);
      // Writable before the handshake ended is a spurious wake: wait on.
    } while (ec == asio::error::already_started);
  }
  if (timed_out || ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return AttemptFailure(endpoint, timed_out, ec);
  }
  DialResult connected;
  connected.socket.emplace(std::move(socket));
  connected.remote = endpoint;
  co_return connected;
}

asio::awaitable<DialResult> TouchOne(tcp::endpoint endpoint, Clock::time_point until) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return SocketFailure(endpoint, {errno, boost::system::system_category()});

  bool timed_out = false;
  boost::system::error_code ec = StartConnect(fd, endpoint);
  if (ec == asio::error::in_progress) {
    ConnectWatch& watch = ConnectWatch::For(co_await asio::this_coro::executor);
    do {
      auto [wait_ec] = co_await watch.AsyncWritable(fd, until, asio::as_tuple(asio::use_awaitable));
      timed_out = wait_ec == asio::error::timed_out;
      if (timed_out) break;
      ec = wait_ec ? wait_ec : FinishConnect(fd, endpoint);
    } while (ec == asio::error::already_started);
  }
  if (timed_out || ec) {
    ::close(fd);
    co_return AttemptFailure(endpoint, timed_out, ec);
  }
  DialResult touched;
  touched.remote = endpoint;
  if (::close(fd) != 0) touched.close_error.assign(errno, boost::system::system_category());
  co_return touched;
}

}  // namespace

asio::awaitable<DialResult> ConnectAny(const std::vector<asio::ip::address>& addresses, std::uint16_t tcp_port,
                                       Clock::time_point deadline) {
  return EachAddress(addresses, tcp_port, deadline, ConnectOne);
}

asio::awaitable<DialResult> TouchAny(const std::vector<asio::ip::address>& addresses, std::uint16_t tcp_port,
                                     Clock::time_point deadline) {
  return EachAddress(addresses, tcp_port, deadline, TouchOne);
}

}  // namespace hostprobe::net

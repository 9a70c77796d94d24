#include "server/deadline_io.h"

#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/tls_session.h"

namespace hostprobe::server {
namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

asio::steady_timer& Made(std::optional<asio::steady_timer>& timer, asio::ip::tcp::socket& socket) {
  if (!timer) timer.emplace(socket.get_executor());
  return *timer;
}

}  // namespace

asio::awaitable<ReadOutcome> ReadSomeBy(asio::ip::tcp::socket& socket, asio::mutable_buffer space,
                                        std::chrono::steady_clock::time_point due,
                                        std::optional<asio::steady_timer>& timer) {
  using namespace asio::experimental::awaitable_operators;
  ReadOutcome outcome;
  outcome.bytes = socket.read_some(space, outcome.ec);
  if (outcome.ec != asio::error::would_block) co_return outcome;
  asio::steady_timer& deadline = Made(timer, socket);
  // Set again before each wait: a write meanwhile set it to its own limit.
  deadline.expires_at(due);
  auto result = co_await (socket.async_read_some(space, kUseTuple) || deadline.async_wait(kUseTuple));
  if (result.index() == 1) {
    outcome.late = true;
    outcome.bytes = 0;
    co_return outcome;
  }
  std::tie(outcome.ec, outcome.bytes) = std::get<0>(result);
  co_return outcome;
}

asio::awaitable<bool> WriteWithin(asio::ip::tcp::socket& socket, std::string_view bytes,
                                  std::chrono::steady_clock::duration limit, std::optional<asio::steady_timer>& timer) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const std::size_t n = asio::write(socket, asio::buffer(bytes), ec);
  if (!ec) co_return true;
  if (ec != asio::error::would_block) co_return false;
  asio::steady_timer& deadline = Made(timer, socket);
  deadline.expires_after(limit);
  auto result =
      co_await (asio::async_write(socket, asio::buffer(bytes.substr(n)), kUseTuple) || deadline.async_wait(kUseTuple));
  if (result.index() == 1) {
    // A client that does not read its answer gets no more of it, nor of the connection.
    socket.close(ec);
    co_return false;
  }
  co_return !std::get<0>(std::get<0>(result));
}

asio::awaitable<Readiness> ReadyBy(asio::ip::tcp::socket& socket, bool read,
                                   std::chrono::steady_clock::time_point due,
                                   std::optional<asio::steady_timer>& timer) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer& deadline = Made(timer, socket);
  deadline.expires_at(due);
  const auto what = read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
  auto result = co_await (socket.async_wait(what, kUseTuple) || deadline.async_wait(kUseTuple));
  if (result.index() == 1) co_return Readiness::kLate;
  co_return std::get<0>(std::get<0>(result)) ? Readiness::kFailed : Readiness::kReady;
}

asio::awaitable<ReadOutcome> ReadSomeBy(asio::ip::tcp::socket& socket, TlsSession& tls, asio::mutable_buffer space,
                                        std::chrono::steady_clock::time_point due,
                                        std::optional<asio::steady_timer>& timer) {
  ReadOutcome outcome;
  for (;;) {
    const TlsSession::Step step = tls.Read(space.data(), space.size());
    switch (step.want) {
      case TlsSession::Want::kNothing:
        outcome.bytes = step.bytes;
        co_return outcome;
      case TlsSession::Want::kEnd:
        outcome.ec = asio::error::eof;
        co_return outcome;
      case TlsSession::Want::kFailure:
        outcome.ec = asio::error::connection_reset;
        co_return outcome;
      default:
        break;
    }
    const Readiness ready = co_await ReadyBy(socket, step.want == TlsSession::Want::kRead, due, timer);
    if (ready == Readiness::kLate) {
      outcome.late = true;
      co_return outcome;
    }
    if (ready == Readiness::kFailed) {
      outcome.ec = asio::error::connection_reset;
      co_return outcome;
    }
  }
}

asio::awaitable<bool> WriteWithin(asio::ip::tcp::socket& socket, TlsSession& tls, std::string_view bytes,
                                  std::chrono::steady_clock::duration limit, std::optional<asio::steady_timer>& timer) {
  const auto due = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    const TlsSession::Step step = tls.Write(bytes.data(), bytes.size());
    if (step.want == TlsSession::Want::kNothing) {
      bytes.remove_prefix(step.bytes);
      continue;
    }
    if (step.want != TlsSession::Want::kRead && step.want != TlsSession::Want::kWrite) co_return false;
    const Readiness ready = co_await ReadyBy(socket, step.want == TlsSession::Want::kRead, due, timer);
    if (ready != Readiness::kReady) {
      // As in the plain case: a client that does not read its answer loses the connection.
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace hostprobe::server

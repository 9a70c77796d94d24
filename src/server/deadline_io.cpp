#include "server/deadline_io.h"

#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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

}  // namespace hostprobe::server

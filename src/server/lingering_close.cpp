#include "server/lingering_close.h"

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::server {
namespace asio = boost::asio;

asio::awaitable<void> LingeringClose(asio::ip::tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
  constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
  boost::system::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(1));
    // Left unfilled: most peers send nothing more, and zeroing 16 KiB cost more than the rest.
    constexpr std::size_t kSinkBytes = 16384;
    const auto sink = std::make_unique_for_overwrite<char[]>(kSinkBytes);
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
      auto result = co_await (socket.async_read_some(asio::buffer(sink.get(), kSinkBytes), kUseTuple) ||
                              timer.async_wait(kUseTuple));
      if (result.index() == 1) break;
      auto [rec, n] = std::get<0>(result);
      if (rec) break;
      drained += n;
    }
  }
  socket.close(ec);
}

}  // namespace hostprobe::server

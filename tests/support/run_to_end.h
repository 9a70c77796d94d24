// Test support: runs one coroutine to its end on a private io_context, the way the service runs its
// handlers and probes, and hands back its value.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace hostprobe::support {

// Runs io on `threads` threads (the calling thread among them) until it runs out of work.
void RunOn(boost::asio::io_context& io, int threads);

// Runs op on a fresh io_context served by `threads` threads (the calling thread among them) until
// op has finished and no other work is left; a fault that escapes op is rethrown here.
void RunToEnd(boost::asio::awaitable<void> op, int threads = 1);

template <typename T>
T RunToEnd(boost::asio::awaitable<T> op, int threads = 1) {
  std::optional<T> out;
  // Parameters, not captures: a coroutine lambda's captures die with the lambda object.
  RunToEnd(
      [](boost::asio::awaitable<T> inner, std::optional<T>& into) -> boost::asio::awaitable<void> {
        into.emplace(co_await std::move(inner));
      }(std::move(op), out),
      threads);
  return std::move(*out);
}

}  // namespace hostprobe::support

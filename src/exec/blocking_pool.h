// The shared pool of threads for blocking calls (request-body decoding, say), so that coroutines on
// the io_context never block. Name lookups have threads of their own (lookup_threads.h).
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace hostprobe::exec {

// Runs fn() on a pool thread (about 64 threads, shared by the process) and resumes the awaiting
// coroutine on its own executor with fn's result. Thread-safe.
//
// With a deadline: when fn has not finished within it, the coroutine resumes with std::nullopt; fn
// is abandoned (its thread finishes it, its result is dropped). fn must own everything it uses.
// What fn throws is rethrown in the awaiting coroutine.
//
// Name the lambda before the co_await (`auto fn = [s] {...}; co_await RunBlocking(std::move(fn));`):
// g++ 12 moves a temporary argument inside a co_await operand into the coroutine frame byte by
// byte, which breaks objects that point into themselves, such as a short std::string.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn);

template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> RunBlocking(F fn,
                                                                           std::chrono::steady_clock::duration deadline);

}  // namespace hostprobe::exec

#include "exec/blocking_pool_impl.h"

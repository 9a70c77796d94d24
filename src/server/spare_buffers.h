// What a request in progress needs (parser, deadline, buffers), and each serving thread's spares
// of it: a keep-alive request then allocates no buffers or parser of its own, while an idle
// connection holds none.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "http/request_head.h"

namespace hostprobe::server {

// A body is read in pieces this large; buffers grown past it are not worth keeping as spares.
inline constexpr std::size_t kBodyReadBuffer = 16 * 1024;
// Spares each serving thread keeps at most.
inline constexpr std::size_t kSparesPerThread = 16;

struct RequestState {
  http::RequestParser parser;
  // When the request must be whole.
  std::chrono::steady_clock::time_point due{};
  // Made only for a read or write that has to wait (see deadline_io.h); it belongs to the context
  // of the connection that made it, so a spare never keeps one.
  std::optional<boost::asio::steady_timer> timer;
};

struct RequestBuffers {
  std::unique_ptr<RequestState> state;  // none until the connection's first request needs it
  std::string in;                       // the bytes read
  std::string out;                      // the answer being written
};

// Hands `buffers` to the calling thread's spares when they served a request, are no larger than
// kBodyReadBuffer and the thread has room; frees them otherwise. Leaves `buffers` empty.
void GiveBack(RequestBuffers& buffers);

// Moves one of the calling thread's spares into `buffers` (whose contents are dropped), if the
// thread has one; leaves `buffers` unchanged otherwise.
void TakeSpare(RequestBuffers& buffers);

}  // namespace hostprobe::server

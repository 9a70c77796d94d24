// hiredis's asynchronous API driven by Asio: the context's read and write interest become socket
// waits on one strand of the service's own io_context, so no thread is spent on Redis; and every
// reply is held to a size bound, so a peer cannot make the process buffer without end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

struct redisAsyncContext;

namespace hostprobe::ratelimit {

using RedisStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The bytes of the reply being read on one connection: the reply objects made for it so far plus
// the bytes buffered towards its rest. Shared by the connection's watch and its owner; used on the
// strand only.
struct ReplyMeter {
  explicit ReplyMeter(std::size_t most) : most_bytes(most) {}

  const std::size_t most_bytes;
  std::size_t made = 0;      // reply objects of the current reply, in bytes
  std::size_t buffered = 0;  // read, not yet part of a reply
  std::size_t largest = 0;   // the most made + buffered ever reached: what one reply held at once
  bool exceeded = false;     // a reply ran past most_bytes; the connection has been or is being ended
};

// Attaches `ac` (fresh from redisAsyncConnect, not yet attached to any loop) to `strand`. hiredis
// is then entered only from that strand, and every other use of `ac` must be on it too. The watch
// detaches itself when hiredis frees the context (its cleanup hook); the socket is hiredis's to
// close. Returns false when the context has no socket.
//
// A reply past meter->most_bytes sets meter->exceeded and ends the connection: while its objects
// are being made, hiredis fails the read and disconnects (the disconnect callback then finds
// `exceeded` set); while its bytes are only buffered, `too_large` is called once the read has
// returned, outside any hiredis callback, and must free the context.
bool AttachAsio(redisAsyncContext* ac, const RedisStrand& strand, std::shared_ptr<ReplyMeter> meter,
                std::function<void()> too_large);

// Reads and handles whatever the socket holds now, as a wake-up for read readiness would; does
// nothing when it holds nothing. On the strand only.
void ReadNow(redisAsyncContext* ac);

// True while a reply has begun to come and is not yet complete. On the strand only.
bool ReplyUnderway(const redisAsyncContext* ac);

}  // namespace hostprobe::ratelimit

// hiredis's asynchronous API driven by Asio: the context's read and write interest become socket
// waits on one strand of the service's own io_context, so no thread is spent on Redis.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

struct redisAsyncContext;

namespace hostprobe::middleware {

using RedisStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Attaches `ac` (fresh from redisAsyncConnect, not yet attached to any loop) to `strand`. hiredis
// is then entered only from that strand, and every other use of `ac` must be on it too. The watch
// detaches itself when hiredis frees the context (its cleanup hook); the socket is hiredis's to
// close. Returns false when the context has no socket.
bool AttachAsio(redisAsyncContext* ac, const RedisStrand& strand);

}  // namespace hostprobe::middleware

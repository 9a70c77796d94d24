#include "server/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::server {

TlsSession::TlsSession(const TlsContext& context, int fd, std::string_view already_read) {
  SSL* ssl = SSL_new(context.get());
  BIO* socket_bio = ssl != nullptr ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
  if (socket_bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  BIO* read_bio = socket_bio;
  if (!already_read.empty()) {
    // Bytes a PROXY header's read took along: a read buffer in front of the socket serves them
    // first. Only such connections pay for its buffers.
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr ||
        BIO_set_buffer_read_data(buffer, const_cast<char*>(already_read.data()),
                                 static_cast<long>(already_read.size())) != 1) {
      BIO_free(buffer);
      BIO_free(socket_bio);
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
    read_bio = BIO_push(buffer, socket_bio);
    // Written through directly, and read through the buffer: one reference for each side.
    BIO_up_ref(socket_bio);
  }
  SSL_set_bio(ssl, read_bio, socket_bio);
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
}

TlsSession::Step TlsSession::Outcome(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Want::kRead, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Want::kWrite, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::kEnd, 0};
    default:
      // The queue is this thread's: left behind, it would be taken for the next call's failure.
      ERR_clear_error();
      failed_ = true;
      return {Want::kFailure, 0};
  }
}

TlsSession::Step TlsSession::Handshake() {
  const int ret = SSL_do_handshake(ssl_);
  return ret == 1 ? Step{} : Outcome(ret);
}

TlsSession::Step TlsSession::Read(void* data, std::size_t size) {
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_, data, size, &n);
  return ret == 1 ? Step{Want::kNothing, n} : Outcome(ret);
}

TlsSession::Step TlsSession::Write(const void* data, std::size_t size) {
  std::size_t n = 0;
  const int ret = SSL_write_ex(ssl_, data, size, &n);
  return ret == 1 ? Step{Want::kNothing, n} : Outcome(ret);
}

void TlsSession::Close() {
  // After a fatal error OpenSSL forbids a shutdown; before the handshake there is nothing to close.
  if (failed_ || !SSL_is_init_finished(ssl_)) return;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

boost::asio::awaitable<bool> HandshakeBy(boost::asio::ip::tcp::socket& socket, TlsSession& tls,
                                         std::chrono::steady_clock::time_point due,
                                         std::optional<boost::asio::steady_timer>& timer) {
  // One deadline for the whole handshake, which cancels the wait under way when it passes: cheaper
  // than racing a timer against each wait.
  timer.emplace(socket.get_executor(), due);
  // Cleared as the handshake ends: an expiry already queued by then must not touch a socket that
  // may be gone.
  auto waiting = std::make_shared<bool>(true);
  timer->async_wait([&socket, waiting](boost::system::error_code ec) {
    if (!ec && *waiting) socket.cancel(ec);
  });
  bool done = false;
  for (;;) {
    const TlsSession::Step step = tls.Handshake();
    if (step.want == TlsSession::Want::kNothing) {
      done = true;
      break;
    }
    if (step.want != TlsSession::Want::kRead && step.want != TlsSession::Want::kWrite) break;
    const auto what = step.want == TlsSession::Want::kRead ? boost::asio::ip::tcp::socket::wait_read
                                                           : boost::asio::ip::tcp::socket::wait_write;
    auto [ec] = co_await socket.async_wait(what, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
  }
  *waiting = false;
  timer->cancel();
  co_return done;
}

}  // namespace hostprobe::server

#include "server/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostprobe::server {

namespace {

// The session's BIO: reads what was fed to it, then the socket; writes to the socket. Like
// OpenSSL's socket BIO, but with room for bytes the caller has read already, at no cost in memory.
int SocketRead(BIO* bio, char* out, std::size_t size, std::size_t* read_bytes) {
  auto* socket = static_cast<TlsSessionSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (socket->fed_size > 0) {
    const std::size_t n = std::min(size, socket->fed_size);
    std::memcpy(out, socket->fed, n);
    socket->fed += n;
    socket->fed_size -= n;
    *read_bytes = n;
    return 1;
  }
  const ssize_t n = ::read(socket->fd, out, size);
  if (n > 0) {
    *read_bytes = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  *read_bytes = 0;
  return 0;  // the end (n == 0: OpenSSL reads it as the peer's close) or a failure
}

int SocketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* socket = static_cast<TlsSessionSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // MSG_NOSIGNAL: a peer gone mid-answer is an error here, not a signal.
  const ssize_t n = ::send(socket->fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  *written = 0;
  return 0;
}

long SocketCtrl(BIO* bio, int cmd, long, void*) {
  auto* socket = static_cast<TlsSessionSocket*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(socket->fed_size);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hostprobe socket");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, SocketRead);
      BIO_meth_set_write_ex(m, SocketWrite);
      BIO_meth_set_ctrl(m, SocketCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

TlsSession::TlsSession(const TlsContext& context, int fd, std::string_view already_read) {
  socket_.fd = fd;
  socket_.early.assign(already_read);
  Feed(socket_.early.data(), socket_.early.size());
  SSL* ssl = SSL_new(context.get());
  BIO* bio = ssl != nullptr && SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, &socket_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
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

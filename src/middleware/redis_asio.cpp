#include "middleware/redis_asio.h"

#include <sys/socket.h>

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <hiredis/async.h>

namespace hostprobe::middleware {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One context's socket watch. Pending waits hold a reference, so a wait that completes after
// hiredis has freed the context finds `ac` null and does nothing.
struct Watch {
  Watch(const RedisStrand& strand, redisAsyncContext* context) : socket(strand), ac(context) {}

  tcp::socket socket;  // wraps hiredis's descriptor without owning it
  redisAsyncContext* ac;
  std::shared_ptr<Watch> self;  // the context's reference, dropped in Cleanup
  bool want_read = false;
  bool want_write = false;
  bool read_armed = false;
  bool write_armed = false;
};

void Arm(Watch* w, bool read) {
  bool& armed = read ? w->read_armed : w->write_armed;
  if (armed || w->ac == nullptr) return;
  armed = true;
  // The socket's executor is the strand, so the completion runs there.
  w->socket.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [keep = w->self, read](const boost::system::error_code& ec) {
                         Watch* w = keep.get();
                         (read ? w->read_armed : w->write_armed) = false;
                         if (ec || w->ac == nullptr || !(read ? w->want_read : w->want_write)) return;
                         if (read) {
                           redisAsyncHandleRead(w->ac);
                         } else {
                           redisAsyncHandleWrite(w->ac);
                         }
                         // The handler may have freed the context (and so cleared ac) or dropped interest.
                         if (w->ac != nullptr && (read ? w->want_read : w->want_write)) Arm(w, read);
                       });
}

void AddRead(void* data) {
  auto* w = static_cast<Watch*>(data);
  w->want_read = true;
  Arm(w, true);
}

void DelRead(void* data) { static_cast<Watch*>(data)->want_read = false; }

void AddWrite(void* data) {
  auto* w = static_cast<Watch*>(data);
  w->want_write = true;
  Arm(w, false);
}

void DelWrite(void* data) { static_cast<Watch*>(data)->want_write = false; }

void Cleanup(void* data) {
  auto* w = static_cast<Watch*>(data);
  w->ac = nullptr;
  w->want_read = w->want_write = false;
  boost::system::error_code ignored;
  // Cancels the pending waits and hands the descriptor back unclosed: hiredis closes it.
  w->socket.release(ignored);
  const std::shared_ptr<Watch> last = std::move(w->self);
}

}  // namespace

bool AttachAsio(redisAsyncContext* ac, const RedisStrand& strand) {
  const int fd = ac->c.fd;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  auto watch = std::make_shared<Watch>(strand, ac);
  boost::system::error_code ec;
  watch->socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return false;
  watch->self = watch;
  ac->ev.data = watch.get();
  ac->ev.addRead = AddRead;
  ac->ev.delRead = DelRead;
  ac->ev.addWrite = AddWrite;
  ac->ev.delWrite = DelWrite;
  ac->ev.cleanup = Cleanup;
  return true;
}

}  // namespace hostprobe::middleware

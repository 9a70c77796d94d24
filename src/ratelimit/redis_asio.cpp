#include "ratelimit/redis_asio.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace hostprobe::ratelimit {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One context's socket watch. Pending waits hold a reference, so a wait that completes after
// hiredis has freed the context finds `ac` null and does nothing.
struct Watch {
  Watch(const RedisStrand& strand, redisAsyncContext* context) : socket(strand), ac(context) {}

  tcp::socket socket;  // wraps hiredis's descriptor without owning it
  redisAsyncContext* ac;
  std::shared_ptr<ReplyMeter> meter;
  std::function<void()> too_large;
  std::shared_ptr<Watch> self;  // the context's reference, dropped in Cleanup
  bool want_read = false;
  bool want_write = false;
  bool read_armed = false;
  bool write_armed = false;
};

// hiredis's own reply builders, which the metering builders below hand on to. They are the same for
// every context, so the first attach copies them.
redisReplyObjectFunctions g_plain{};
redisReplyObjectFunctions g_metered{};

// Charges `bytes` to the current reply (a reply's root object starts a new one); false when that
// passes the bound, which makes hiredis fail the read.
bool Charge(const redisReadTask* task, std::size_t bytes) {
  auto* meter = static_cast<ReplyMeter*>(task->privdata);
  if (task->parent == nullptr) meter->made = 0;
  if (meter->made + bytes > meter->most_bytes) {
    meter->exceeded = true;
    return false;
  }
  meter->made += bytes;
  meter->largest = std::max(meter->largest, meter->made);
  return true;
}

void* MeteredString(const redisReadTask* task, char* str, std::size_t len) {
  return Charge(task, sizeof(redisReply) + len) ? g_plain.createString(task, str, len) : nullptr;
}
void* MeteredArray(const redisReadTask* task, int elements) {
  const std::size_t bytes = sizeof(redisReply) + static_cast<std::size_t>(elements < 0 ? 0 : elements) * sizeof(void*);
  return Charge(task, bytes) ? g_plain.createArray(task, elements) : nullptr;
}
void* MeteredInteger(const redisReadTask* task, long long value) {
  return Charge(task, sizeof(redisReply)) ? g_plain.createInteger(task, value) : nullptr;
}
void* MeteredNil(const redisReadTask* task) {
  return Charge(task, sizeof(redisReply)) ? g_plain.createNil(task) : nullptr;
}

void MeterReader(redisReader* reader, ReplyMeter* meter) {
  // Thread-safe by the rules for function statics: stores on several strands may attach at once.
  static redisReplyObjectFunctions* const metered = [plain = reader->fn] {
    g_plain = *plain;
    g_metered = {MeteredString, MeteredArray, MeteredInteger, MeteredNil, g_plain.freeObject};
    return &g_metered;
  }();
  reader->fn = metered;
  reader->privdata = meter;
}

void Arm(Watch* w, bool read);

// True from the first byte of a reply to its end. hiredis sets up its root task (type -1) whenever
// it looks for a reply, and reads the type byte before the rest.
bool Underway(const redisReader* reader) {
  return reader->len > reader->pos || (reader->ridx >= 0 && reader->rstack[0].type >= 0);
}

// After each read: the bytes hiredis holds towards a reply not yet complete count against the
// bound too, since a bulk string is only made once all of it has come.
void HandleRead(Watch* w) {
  redisAsyncHandleRead(w->ac);
  if (w->ac == nullptr) return;
  const redisReader* reader = w->ac->c.reader;
  ReplyMeter& meter = *w->meter;
  meter.buffered = reader->len - reader->pos;
  if (!Underway(reader)) meter.made = 0;
  meter.largest = std::max(meter.largest, meter.made + meter.buffered);
  if (meter.made + meter.buffered > meter.most_bytes && !meter.exceeded) {
    meter.exceeded = true;
    // May free the context, which clears w->ac.
    w->too_large();
  }
}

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
                           HandleRead(w);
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

bool AttachAsio(redisAsyncContext* ac, const RedisStrand& strand, std::shared_ptr<ReplyMeter> meter,
                std::function<void()> too_large) {
  const int fd = ac->c.fd;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  auto watch = std::make_shared<Watch>(strand, ac);
  boost::system::error_code ec;
  watch->socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return false;
  MeterReader(ac->c.reader, meter.get());
  watch->meter = std::move(meter);
  watch->too_large = std::move(too_large);
  watch->self = watch;
  ac->ev.data = watch.get();
  ac->ev.addRead = AddRead;
  ac->ev.delRead = DelRead;
  ac->ev.addWrite = AddWrite;
  ac->ev.delWrite = DelWrite;
  ac->ev.cleanup = Cleanup;
  return true;
}

void ReadNow(redisAsyncContext* ac) {
  int unread = 0;
  if (ioctl(ac->c.fd, FIONREAD, &unread) != 0 || unread <= 0) return;
  auto* w = static_cast<Watch*>(ac->ev.data);
  // Held across the read: the context, and with it the watch's own reference, may go.
  const std::shared_ptr<Watch> keep = w->self;
  HandleRead(w);
}

bool ReplyUnderway(const redisAsyncContext* ac) { return Underway(ac->c.reader); }

}  // namespace hostprobe::ratelimit

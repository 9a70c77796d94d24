#include "server/body_intake.h"

#include <algorithm>
#include <array>
#include <utility>

#include "exec/heap_trim.h"
#include "http/multipart.h"
#include "server/answer.h"
#include "server/client_address.h"
#include "server/dispatch.h"
#include "server/router.h"
#include "server/texts.h"

namespace hostprobe::server {
namespace {

// A chunked body's reservation grows by this much at a time, so that a large body takes the
// budget's lock a few dozen times, not once per read.
constexpr std::size_t kChunkedStep = 64 * 1024;
// Freeing a body at least this large gives the heap back to the system: the allocator would keep
// it otherwise, and a burst of large bodies would leave the process that large for good.
constexpr std::size_t kTrimAfter = 256 * 1024;

bool IsMultipartForm(const http::RequestHead& head) {
  return head.Get("Content-Encoding").empty() && http::MultipartBoundary(head.Get("Content-Type")).has_value();
}

}  // namespace

boost::asio::awaitable<bool> BodyIntake::AtHead(http::RequestParser& parser, const std::string& peer,
                                                const std::string& client) {
  started_ = true;
  const http::RequestHead& head = parser.head();
  const std::string address = RequestClient(peer, client, head, state_.client_policy);
  key_ = ClientKey(address);
  // Requests that never reach the stages (an unserved method) and multipart forms (whose framing
  // is checked, and answered, before any stage runs) are left as they were.
  if (state_.head_hook && IsAcceptedMethod(head.method) && !IsMultipartForm(head)) {
    HeadVerdict verdict = co_await state_.head_hook(head, address);
    note_ = std::move(verdict.note);
    if (!verdict.body_wanted) {
      parser.DiscardBody();
      Track(parser);
      co_return true;
    }
  }
  const auto declared = parser.declared_length();
  const bool fits = !declared || *declared == 0 || reservation_.GrowTo(state_.bodies, key_, *declared);
  co_return fits;
}

bool BodyIntake::Track(const http::RequestParser& parser) {
  const std::size_t kept = parser.body().size();
  if (kept > tracked_) {
    const std::size_t now = state_.body_bytes_held.fetch_add(kept - tracked_, std::memory_order_relaxed);
    std::size_t peak = state_.body_bytes_peak.load(std::memory_order_relaxed);
    while (peak < now + kept - tracked_ &&
           !state_.body_bytes_peak.compare_exchange_weak(peak, now + kept - tracked_, std::memory_order_relaxed)) {
    }
  } else if (kept < tracked_) {
    state_.body_bytes_held.fetch_sub(tracked_ - kept, std::memory_order_relaxed);
  }
  tracked_ = kept;
  if (kept <= reservation_.bytes()) return true;
  const std::size_t want = std::min((kept + kChunkedStep - 1) / kChunkedStep * kChunkedStep, http::kMaxBodyBytes);
  return reservation_.GrowTo(state_.bodies, key_, std::max(want, kept));
}

void BodyIntake::Finish() {
  state_.body_bytes_held.fetch_sub(tracked_, std::memory_order_relaxed);
  const std::size_t released = std::max(reservation_.Release(), tracked_);
  if (released >= kTrimAfter) exec::TrimHeapSoon();
  started_ = false;
  tracked_ = 0;
  note_.reset();
}

void AppendBusyAnswer(std::string& out) {
  static const std::array<http::Field, 1> kHeaders = {
      http::Field{std::string(texts::kRetryAfterHeader), std::string(texts::kBodyBudgetRetryAfter)}};
  Answer a;
  a.status = 503;
  a.content_type = texts::kDefaultContentType;
  a.body = texts::kBodyBudgetExceeded;
  a.headers = kHeaders;
  a.close = true;
  AppendAnswer(out, a);
}

}  // namespace hostprobe::server

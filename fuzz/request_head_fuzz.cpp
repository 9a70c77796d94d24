// Feeds arbitrary bytes to the request reader in arbitrary pieces: it must never crash, never read
// out of bounds, and reach the same verdict however the stream is split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/multipart.h"
#include "http/request_head.h"

namespace {

using hostprobe::http::RequestParser;

RequestParser::Outcome Feed(RequestParser& p, std::string_view data, const std::uint8_t* steps, std::size_t n_steps) {
  std::size_t have = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t step = n_steps ? static_cast<std::size_t>(steps[i++ % n_steps]) + 1 : data.size();
    have = std::min(data.size(), have + step);
    RequestParser::Outcome o = p.Parse(data.substr(0, have));
    if (o != RequestParser::Outcome::kNeedMore || have == data.size()) return o;
  }
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose the piece sizes; the rest is the stream.
  std::size_t n_steps = size > 0 ? data[0] % 8 : 0;
  if (size < 1 + n_steps) return 0;
  const std::uint8_t* steps = data + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + n_steps), size - 1 - n_steps);

  RequestParser whole;
  RequestParser::Outcome a = whole.Parse(stream);
  RequestParser pieces;
  RequestParser::Outcome b = Feed(pieces, stream, steps, n_steps);
  Check(a == b);
  if (a == RequestParser::Outcome::kError) {
    Check(whole.error_status() == pieces.error_status() && whole.error_text() == pieces.error_text());
  } else if (a == RequestParser::Outcome::kDone) {
    Check(whole.head().method == pieces.head().method && whole.head().path == pieces.head().path &&
          whole.head().query == pieces.head().query && whole.body() == pieces.body() &&
          whole.consumed() == pieces.consumed() && whole.consumed() <= stream.size());
    Check(whole.body().size() <= hostprobe::http::kMaxBodyBytes);
    if (auto boundary = hostprobe::http::MultipartBoundary(whole.head().Get("Content-Type"))) {
      (void)hostprobe::http::ValidateMultipartForm(whole.body(), *boundary);
    }
    (void)whole.head().WantsClose();
  } else {
    (void)whole.FailAtEof(stream);
  }
  return 0;
}

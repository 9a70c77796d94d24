#include "http_client/head_reader.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/quote.h"
#include "base/str_cat.h"
#include "http_client/texts.h"
#include "net/dial.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// The few field-value helpers (RFC 9110 section 5.6) that the rules below need, kept apart so
// that shared ones can take their place.
bool HasField(const http::ResponseHead& head, std::string_view name) {
  return std::any_of(head.headers.begin(), head.headers.end(),
                     [name](const http::ResponseField& field) { return base::EqualsIgnoreCase(field.name, name); });
}

// Whether a comma-separated list (RFC 9110 section 5.6.1) holds the token, items trimmed of
// blanks and tabs.
bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualsIgnoreCase(item, token)) return true;
  }
  return false;
}

// Whether any Connection header of the head lists the option (RFC 9110 section 7.6.1).
bool ConnectionOption(const http::ResponseHead& head, std::string_view option) {
  return std::any_of(head.headers.begin(), head.headers.end(), [option](const http::ResponseField& field) {
    return base::EqualsIgnoreCase(field.name, "Connection") && ListHasToken(field.value, option);
  });
}

bool IsEof(const boost::system::error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

HeadOutcome Failed(std::string error) {
  HeadOutcome failed;
  failed.error = std::move(error);
  return failed;
}

}  // namespace

// Repeats of one Content-Length value are tolerated (RFC 9110 section 8.6); differing ones never are.
std::optional<std::string> FramingFailure(const http::ResponseHead& head) {
  std::vector<std::string_view> lengths;
  for (const auto& field : head.headers) {
    if (base::EqualsIgnoreCase(field.name, "Content-Length")) lengths.push_back(field.value);
  }
  if (lengths.empty()) return std::nullopt;
  for (const std::string_view length : lengths) {
    if (length == lengths.front()) continue;
    std::string got = "[";
    for (std::size_t i = 0; i < lengths.size(); ++i) got.append(i == 0 ? "" : " ").append(base::Quote(lengths[i]));
    return base::StrCat({texts::kManyLengthsPrefix, got, "]"});
  }
  if (HasField(head, "Transfer-Encoding") || head.status_code == 204 || head.status_code == 304) return std::nullopt;
  const std::string_view length = lengths.front();
  if (length.empty()) return base::StrCat({texts::kEmptyLengthPrefix, base::Quote(length)});
  // Digits only, leading zeros allowed, and the value fits 63 bits.
  if (!base::ParseDecimalIn<std::int64_t>(length)) {
    return base::StrCat({texts::kBadLengthPrefix, base::Quote(length)});
  }
  return std::nullopt;
}

// There is no body when RFC 9112 section 6.3 says so: 204 and 304 never have one, and a
// Content-Length of 0 without Transfer-Encoding frames an empty one. Section 9.3: HTTP/1.1
// persists unless "close" is sent, HTTP/1.0 only with "keep-alive".
bool Reusable(const HeadOutcome& outcome) {
  if (!outcome.head || outcome.surplus) return false;
  const http::ResponseHead& head = *outcome.head;
  bool empty = head.status_code == 204 || head.status_code == 304;
  if (!empty && head.status_code >= 200) {
    empty = !HasField(head, "Transfer-Encoding") && head.Get("Content-Length") == "0";
  }
  if (!empty) return false;
  if (ConnectionOption(head, "close")) return false;
  if (head.major == 1 && head.minor >= 1) return true;
  return head.major == 1 && head.minor == 0 && ConnectionOption(head, "keep-alive");
}

// Lines are scanned once each as they arrive, so a target that drips its head byte by byte costs
// linear time, not quadratic.
template <typename Stream>
asio::awaitable<HeadOutcome> ReadHead(Stream& stream, const bool& timed_out) {
  constexpr int kMax1xx = 5;
  int informational = 0;
  std::string buf;
  std::size_t line_start = 0;  // start of the first line of buf not yet seen whole
  // When any byte at all came, 1xx heads included.
  std::optional<std::chrono::steady_clock::time_point> first_byte;
  bool status_seen = false;    // the status line of the current head has arrived and is valid
  // Read straight into buf, a little at a time: heads are short, and a buffer in this coroutine's
  // frame would be held by every probe in flight.
  constexpr std::size_t kReadStep = 2048;
  for (;;) {
    std::optional<std::size_t> head_end;
    for (auto lf = buf.find('\n', line_start); lf != std::string::npos; lf = buf.find('\n', line_start)) {
      std::string_view line = std::string_view(buf).substr(line_start, lf - line_start);
      line_start = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!status_seen) {
        // A bad status line fails at once rather than when the rest of a head never comes.
        auto status = http::ParseStatusLine(line);
        if (!status.ok()) co_return Failed(status.error().Text());
        status_seen = true;
      } else if (line.empty()) {
        head_end = lf + 1;
        break;
      }
    }
    if (head_end) {
      auto head = http::ParseResponseHead(std::string_view(buf).substr(0, *head_end));
      if (!head.ok()) co_return Failed(head.error().Text());
      const int code = head->status_code;
      if (code >= 100 && code <= 199 && code != 101) {
        if (++informational > kMax1xx) co_return Failed(std::string(texts::kTooMany1xx));
        buf.erase(0, *head_end);
        line_start = 0;
        status_seen = false;
        continue;
      }
      if (auto failure = FramingFailure(*head)) co_return Failed(std::move(*failure));
      HeadOutcome done;
      done.head = std::move(*head);
      done.surplus = buf.size() > *head_end;
      done.head_bytes = *head_end;
      done.first_byte = first_byte;
      co_return done;
    }
    if (timed_out) co_return Failed(std::string(texts::kHeaderTimeout));
    if (buf.size() >= http::kMaxResponseHeadBytes) {
      co_return Failed(base::StrCat(
          {texts::kHeadTooLargePrefix, std::to_string(http::kMaxResponseHeadBytes), texts::kHeadTooLargeSuffix}));
    }
    const std::size_t room = std::min(kReadStep, http::kMaxResponseHeadBytes - buf.size());
    const std::size_t before = buf.size();
    buf.resize(before + room);
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf.data() + before, room), asio::as_tuple(asio::use_awaitable));
    buf.resize(before + n);
    if (!first_byte && n > 0) first_byte = std::chrono::steady_clock::now();
    if (!ec) continue;
    if (timed_out) co_return Failed(std::string(texts::kHeaderTimeout));
    if (!first_byte) {
      HeadOutcome none =
          Failed(IsEof(ec) ? std::string(texts::kEof) : base::StrCat({texts::kReadPrefix, net::Reason(ec)}));
      none.nothing_received = true;
      co_return none;
    }
    if (IsEof(ec)) {
      if (buf.empty()) co_return Failed(std::string(texts::kEof));
      if (!status_seen) {
        // What arrived is the whole status line the target will ever send.
        std::string_view line = buf;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto status = http::ParseStatusLine(line);
        if (!status.ok()) co_return Failed(status.error().Text());
      }
      co_return Failed(std::string(texts::kUnexpectedEof));
    }
    co_return Failed(base::StrCat({texts::kReadPrefix, net::Reason(ec)}));
  }
}

template asio::awaitable<HeadOutcome> ReadHead(asio::ip::tcp::socket&, const bool&);
template asio::awaitable<HeadOutcome> ReadHead(ssl::stream<asio::ip::tcp::socket&>&, const bool&);

}  // namespace hostprobe::http_client

#include "http/request_head.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "http/field.h"
#include "http/texts.h"

namespace hostprobe::http {
namespace {

// A chunk-size line with extensions, or the trailer section, may not grow without bound either.
constexpr std::size_t kMaxChunkLineBytes = 4096;
constexpr std::size_t kMaxTrailerBytes = 4096;

// Splits the request-target into path and query. Absolute-form targets (RFC 9112 section 3.2.2)
// are routed by their path, as an origin-form target would be.
void SplitTarget(RequestHead& head) {
  std::string_view target = head.target;
  std::size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  head.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::size_t scheme_end = before.find("://");
  if (!before.empty() && before.front() != '/' && scheme_end != std::string_view::npos &&
      IsToken(before.substr(0, scheme_end))) {
    std::size_t slash = before.find('/', scheme_end + 3);
    head.path = slash == std::string_view::npos ? std::string("/") : std::string(before.substr(slash));
    return;
  }
  head.path = std::string(before);
}

// Parses one hexadecimal chunk size; false when it is not 1*HEXDIG or does not fit.
bool ParseHex(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 15) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

// A Content-Length value: false when it is not 1*DIGIT; `big` when it is over kMaxBodyBytes (then
// `n` is no longer exact).
bool ParseContentLength(std::string_view v, std::uint64_t& n, bool& big) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  n = 0;
  big = false;
  for (char c : v) {
    if (n > kMaxBodyBytes) {
      big = true;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  big = big || n > kMaxBodyBytes;
  return true;
}

// One line of the head without its line ending; a CR not followed by LF stays in the line and is
// refused as a control character.
std::string_view StripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view RequestHead::Get(std::string_view name) const { return LastValue(fields, name); }

bool RequestHead::WantsClose() const {
  if (ListsToken(fields, "Connection", "close")) return true;
  return version_minor == 0 && !ListsToken(fields, "Connection", "keep-alive");
}

void RequestParser::Reset() {
  stage_ = Stage::kHead;
  head_.method.clear();
  head_.target.clear();
  head_.path.clear();
  head_.query.clear();
  head_.version_minor = 1;
  head_.fields.clear();
  body_.clear();
  skipped_ = 0;
  scanned_ = 0;
  pos_ = 0;
  trailer_bytes_ = 0;
  remaining_ = 0;
  body_bytes_ = 0;
  declared_.reset();
  discard_ = false;
  consumed_ = 0;
  error_status_ = 0;
  error_text_.clear();
}

RequestParser::Outcome RequestParser::Fail(int status, std::string text) {
  stage_ = Stage::kError;
  error_status_ = status;
  error_text_ = std::move(text);
  return Outcome::kError;
}

RequestParser::Outcome RequestParser::FailHead(std::string_view detail) {
  return Fail(400, std::string(texts::kHeadFailure) + std::string(detail));
}

RequestParser::Outcome RequestParser::FailBody(std::string_view detail) {
  return Fail(400, std::string(texts::kBodyFailure) + std::string(detail));
}

std::size_t RequestParser::Release() {
  if (!head_complete() || stage_ == Stage::kDone) return 0;
  return std::exchange(pos_, 0);
}

RequestParser::Outcome RequestParser::Parse(std::string_view data) {
  switch (stage_) {
    case Stage::kDone:
      return Outcome::kDone;
    case Stage::kError:
      return Outcome::kError;
    case Stage::kHead: {
      Outcome o = ParseHead(data);
      if (o != Outcome::kDone) return o;
      return ParseBody(data);
    }
    default:
      return ParseBody(data);
  }
}

RequestParser::Outcome RequestParser::ParseHead(std::string_view data) {
  if (const auto skipped = SkipEmptyLines(data)) return *skipped;
  const std::size_t start = skipped_;
  if (start >= data.size()) return Outcome::kNeedMore;
  const std::size_t end = FindHeadEnd(data, start);
  if (end == 0) {
    if (data.size() - start > kMaxHeadBytes) return Fail(431, std::string(texts::kHeaderFieldsTooLarge));
    return Outcome::kNeedMore;
  }
  std::string_view head = data.substr(start, end - start);
  const std::size_t nl = head.find('\n');
  if (const auto failed = ParseRequestLine(StripCr(head.substr(0, nl)))) return *failed;
  head.remove_prefix(nl + 1);
  if (const auto failed = ParseFields(head)) return *failed;
  pos_ = end;
  return ChooseBodyFraming();
}

std::optional<RequestParser::Outcome> RequestParser::SkipEmptyLines(std::string_view data) {
  // Empty lines before the request line are ignored (RFC 9112 section 2.2) and do not count
  // towards the head limit, but they may not go on for ever.
  while (skipped_ < data.size()) {
    if (data[skipped_] == '\n') {
      ++skipped_;
    } else if (data[skipped_] == '\r') {
      if (skipped_ + 1 >= data.size()) return Outcome::kNeedMore;
      if (data[skipped_ + 1] != '\n') break;
      skipped_ += 2;
    } else {
      break;
    }
    if (skipped_ > kMaxHeadBytes) return Fail(431, std::string(texts::kHeaderFieldsTooLarge));
  }
  return std::nullopt;
}

std::size_t RequestParser::FindHeadEnd(std::string_view data, std::size_t start) {
  // The head ends with the first empty line; only its first kMaxHeadBytes bytes are searched, so
  // the verdict depends on the bytes alone, never on how they arrived.
  const std::size_t limit = std::min(data.size(), start + kMaxHeadBytes);
  for (std::size_t i = std::max(start, scanned_); i < limit; ++i) {
    if (data[i] != '\n') continue;
    std::size_t j = i;
    if (j > start && data[j - 1] == '\r') --j;
    if (j > start && data[j - 1] == '\n') return i + 1;
  }
  scanned_ = limit;
  return 0;
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 section 3)
std::optional<RequestParser::Outcome> RequestParser::ParseRequestLine(std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return FailHead(texts::kRequestLineShape);
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return FailHead(texts::kInvalidMethod);
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7F;
      })) {
    return FailHead(texts::kInvalidTarget);
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return FailHead(texts::kUnsupportedVersion);
  }
  head_.method.assign(method);
  head_.target.assign(target);
  head_.version_minor = version[7] - '0';
  SplitTarget(head_);
  return std::nullopt;
}

// field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5)
std::optional<RequestParser::Outcome> RequestParser::ParseFields(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t nl = lines.find('\n');
    const std::string_view line = StripCr(lines.substr(0, nl));
    lines.remove_prefix(nl + 1);
    if (line.empty()) break;
    if (IsBlank(line.front())) return FailHead(texts::kLineFolding);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return FailHead(texts::kNoColon);
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return FailHead(texts::kInvalidFieldName);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return IsFieldValueChar(static_cast<unsigned char>(c)); })) {
      return FailHead(texts::kInvalidFieldValue);
    }
    head_.fields.push_back(Field{std::string(name), std::string(value)});
  }
  return std::nullopt;
}

// Message body length, RFC 9112 section 6.3.
RequestParser::Outcome RequestParser::ChooseBodyFraming() {
  bool has_te = false;
  bool chunked_last = false;
  int chunked_count = 0;
  bool has_cl = false;
  std::uint64_t length = 0;
  bool too_large = false;
  for (const Field& f : head_.fields) {
    if (base::EqualsIgnoreCase(f.name, "Transfer-Encoding")) {
      has_te = true;
      ForEachListElement(f.value, [&](std::string_view coding) {
        chunked_last = base::EqualsIgnoreCase(coding, "chunked");
        if (chunked_last) ++chunked_count;
      });
    } else if (base::EqualsIgnoreCase(f.name, "Content-Length")) {
      std::uint64_t n = 0;
      bool big = false;
      if (!ParseContentLength(f.value, n, big)) return FailHead(texts::kInvalidContentLength);
      if (has_cl && (big != too_large || (!big && n != length))) return FailHead(texts::kConflictingContentLength);
      has_cl = true;
      length = n;
      too_large = big;
    }
  }
  if (has_te) {
    // Only plain chunked framing is understood; a Content-Length beside it invites smuggling.
    if (!chunked_last || chunked_count != 1) return FailHead(texts::kUnsupportedTransferEncoding);
    if (has_cl) return FailHead(texts::kBothFramings);
    stage_ = Stage::kChunkSize;
    return Outcome::kDone;
  }
  if (too_large) return Fail(413, std::string(texts::kEntityTooLarge));
  remaining_ = has_cl ? length : 0;
  declared_ = remaining_;
  stage_ = Stage::kFixedBody;
  return Outcome::kDone;
}

RequestParser::Outcome RequestParser::ParseBody(std::string_view data) {
  if (stage_ == Stage::kFixedBody) {
    // Taken as it arrives, so that the caller's buffer never holds the body a second time.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos_));
    if (!discard_) body_.append(data.substr(pos_, take));
    pos_ += take;
    remaining_ -= take;
    if (remaining_ > 0) return Outcome::kNeedMore;
    consumed_ = pos_;
    stage_ = Stage::kDone;
    return Outcome::kDone;
  }
  return ParseChunked(data);
}

// chunked-body of RFC 9112 section 7.1: each step reads one piece and moves on to the next stage,
// or says what Parse() returns.
RequestParser::Outcome RequestParser::ParseChunked(std::string_view data) {
  for (;;) {
    std::optional<Outcome> outcome;
    switch (stage_) {
      case Stage::kChunkSize:
        outcome = ParseChunkSize(data);
        break;
      case Stage::kChunkData:
        outcome = TakeChunkData(data);
        break;
      case Stage::kChunkDataEnd:
        outcome = ParseChunkDataEnd(data);
        break;
      case Stage::kTrailer:
        outcome = ParseTrailerLine(data);
        break;
      default:
        return Outcome::kError;
    }
    if (outcome) return *outcome;
  }
}

std::optional<RequestParser::Outcome> RequestParser::ParseChunkSize(std::string_view data) {
  const std::size_t nl = data.find('\n', pos_);
  if (nl == std::string_view::npos) {
    if (data.size() - pos_ > kMaxChunkLineBytes) return FailBody(texts::kChunkLineTooLong);
    return Outcome::kNeedMore;
  }
  if (nl - pos_ > kMaxChunkLineBytes) return FailBody(texts::kChunkLineTooLong);
  const std::string_view line = StripCr(data.substr(pos_, nl - pos_));
  std::string_view digits = line.substr(0, line.find(';'));
  while (!digits.empty() && IsBlank(digits.back())) digits.remove_suffix(1);
  std::uint64_t size = 0;
  if (!ParseHex(digits, size)) {
    const bool all_hex = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    });
    // A size too long to parse is certainly over the limit.
    if (all_hex) return Fail(413, std::string(texts::kEntityTooLarge));
    return FailBody(texts::kInvalidChunkSize);
  }
  if (size > kMaxBodyBytes - body_bytes_) return Fail(413, std::string(texts::kEntityTooLarge));
  pos_ = nl + 1;
  if (size == 0) {
    stage_ = Stage::kTrailer;
  } else {
    remaining_ = size;
    stage_ = Stage::kChunkData;
  }
  return std::nullopt;
}

std::optional<RequestParser::Outcome> RequestParser::TakeChunkData(std::string_view data) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos_));
  if (!discard_) body_.append(data.substr(pos_, take));
  body_bytes_ += take;
  pos_ += take;
  remaining_ -= take;
  if (remaining_ > 0) return Outcome::kNeedMore;
  stage_ = Stage::kChunkDataEnd;
  return std::nullopt;
}

std::optional<RequestParser::Outcome> RequestParser::ParseChunkDataEnd(std::string_view data) {
  if (pos_ >= data.size()) return Outcome::kNeedMore;
  if (data[pos_] == '\r') {
    if (pos_ + 1 >= data.size()) return Outcome::kNeedMore;
    if (data[pos_ + 1] != '\n') return FailBody(texts::kNoCrlfAfterChunk);
    pos_ += 2;
  } else if (data[pos_] == '\n') {
    pos_ += 1;
  } else {
    return FailBody(texts::kNoCrlfAfterChunk);
  }
  stage_ = Stage::kChunkSize;
  return std::nullopt;
}

std::optional<RequestParser::Outcome> RequestParser::ParseTrailerLine(std::string_view data) {
  // Trailer fields are read past and dropped; the body is complete at the empty line.
  const std::size_t nl = data.find('\n', pos_);
  if (nl == std::string_view::npos) {
    if (trailer_bytes_ + (data.size() - pos_) > kMaxTrailerBytes) return FailBody(texts::kTrailerTooLong);
    return Outcome::kNeedMore;
  }
  const std::string_view line = StripCr(data.substr(pos_, nl - pos_));
  trailer_bytes_ += nl + 1 - pos_;
  pos_ = nl + 1;
  if (trailer_bytes_ > kMaxTrailerBytes) return FailBody(texts::kTrailerTooLong);
  if (line.empty()) {
    consumed_ = pos_;
    stage_ = Stage::kDone;
    return Outcome::kDone;
  }
  if (line.find(':') == std::string_view::npos || IsBlank(line.front())) return FailBody(texts::kInvalidTrailerField);
  return std::nullopt;
}

bool RequestParser::FailAtEof(std::string_view data) {
  if (stage_ == Stage::kHead &&
      std::all_of(data.begin(), data.end(), [](char c) { return c == '\r' || c == '\n'; })) {
    return false;
  }
  if (stage_ == Stage::kHead) {
    FailHead(texts::kUnexpectedEof);
  } else {
    FailBody(texts::kUnexpectedEof);
  }
  return true;
}

}  // namespace hostprobe::http

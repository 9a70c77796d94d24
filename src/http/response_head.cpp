#include "http/response_head.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/quote.h"
#include "http/field.h"
#include "http/texts.h"

namespace hostprobe::http {
namespace {

// One line without its LF and an optional CR before it.
std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string Malformed(std::string_view what, std::string_view value) {
  return std::string(what) + " " + base::Quote(value);
}

// Decimal text with an optional sign, as a bounded int; false when it is not one.
bool Atoi(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

bool ParseVersion(std::string_view proto, int& major, int& minor) {
  if (proto == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (proto == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (!proto.starts_with("HTTP/") || proto.size() != 8 || proto[6] != '.') return false;
  const char a = proto[5], b = proto[7];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  major = a - '0';
  minor = b - '0';
  return true;
}

}  // namespace

std::string_view ResponseHead::Get(std::string_view name) const { return FirstValue(headers, name); }

std::optional<std::size_t> StatusLineEnd(std::string_view buf) {
  const auto lf = buf.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  return lf + 1;
}

std::optional<std::size_t> HeadEnd(std::string_view buf) {
  std::size_t pos = buf.find('\n');
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;  // the status line never ends the head, even when empty
  while (pos < buf.size()) {
    const auto lf = buf.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = buf.substr(pos, lf - pos);
    if (line.empty() || line == "\r") return lf + 1;
    pos = lf + 1;
  }
  return std::nullopt;
}

base::Result<ResponseHead> ParseStatusLine(std::string_view line) {
  ResponseHead head;
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return base::Error(Malformed(texts::kMalformedResponse, line));
  const std::string_view proto = line.substr(0, blank);
  std::string_view status = line.substr(blank + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3) return base::Error(Malformed(texts::kMalformedStatusCode, code));
  if (!Atoi(code, head.status_code) || head.status_code < 0) {
    return base::Error(Malformed(texts::kMalformedStatusCode, code));
  }
  if (!ParseVersion(proto, head.major, head.minor)) return base::Error(Malformed(texts::kMalformedVersion, proto));
  head.proto.assign(proto);
  head.status.assign(status);
  return head;
}

base::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  const auto first_end = StatusLineEnd(head);
  const std::string_view status_line = StripLineEnd(head.substr(0, first_end.value_or(head.size())));
  auto parsed = ParseStatusLine(status_line);
  if (!parsed.ok()) return parsed;
  ResponseHead& out = *parsed;

  std::string_view rest = first_end ? head.substr(*first_end) : std::string_view{};
  auto next_line = [&rest]() {
    const auto lf = rest.find('\n');
    const std::string_view line = StripLineEnd(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    return line;
  };

  if (!rest.empty() && IsBlank(rest[0])) {
    return base::Error(std::string(texts::kMalformedInitialLine) + std::string(next_line()));
  }
  // Every field takes a line of its own: no growing of the list while it is filled.
  out.headers.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
  std::string folded;
  while (!rest.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    if (line.find(':') == std::string_view::npos) {
      return base::Error(std::string(texts::kMissingColon) + base::Quote(line));
    }
    std::string_view kv = TrimBlanks(line);
    // RFC 9112 section 5.2: obsolete line folding, each continuation replaced by one blank. Only
    // a folded field is copied; any other is read where it lies.
    if (!rest.empty() && IsBlank(rest[0])) {
      folded.assign(kv);
      while (!rest.empty() && IsBlank(rest[0])) {
        folded.push_back(' ');
        folded.append(TrimBlanks(next_line()));
      }
      kv = folded;
    }
    const auto colon = kv.find(':');
    const std::string_view name = kv.substr(0, colon);
    const std::string_view value = TrimBlanks(kv.substr(colon + 1));
    bool ok = !name.empty();
    for (const char c : name) {
      // A blank before the colon is tolerated; the name then matches nothing.
      if (!IsTokenChar(static_cast<unsigned char>(c)) && c != ' ') ok = false;
    }
    for (const char c : value) {
      if (!IsFieldValueChar(static_cast<unsigned char>(c))) ok = false;
    }
    if (!ok) return base::Error(std::string(texts::kMalformedHeaderLine) + std::string(kv));
    out.headers.push_back({std::string(name), std::string(value)});
  }
  return parsed;
}

}  // namespace hostprobe::http

// The JSON writer for answers: compact, every field in record order, and texts escaped so that an
// answer is safe to embed in HTML (< > & escaped) and in JavaScript source (U+2028, U+2029).
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/probe_phase.h"
#include "base/utf8.h"
#include "wire/json.h"

namespace hostprobe::wire {
namespace {

// Bytes that cannot be written as they stand: '"', '\\', controls, < > &, and every non-ASCII
// byte (checked for UTF-8 and for U+2028 / U+2029).
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainTable kPlain;

void WriteText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && kPlain.plain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = base::DecodeUtf8(p, end).length;
      if (n == 0) {
        out.append("\\ufffd");
        ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

void WriteInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void WriteBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// Microseconds as milliseconds with exactly three decimals ("12.345", "0.007"): a decimal that
// adds up as the integers it was made from.
void WriteMillis(std::string& out, std::int64_t micros) {
  WriteInt(out, micros / 1000);
  const auto frac = static_cast<int>(micros % 1000);
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  out.append(digits, 4);
}

// RFC 3339 in UTC: "2027-01-31T23:59:59Z".
void WriteInstant(std::string& out, std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &utc);
  out.append(buf, n);
}

void WriteTexts(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteText(out, texts[i]);
  }
  out.push_back(']');
}

// The keys of a ConnectDetail, the first without a comma in front.
void WriteConnection(std::string& out, const ConnectDetail& c) {
  if (!c.address.empty()) {
    out.append("\"address\":");
    WriteText(out, c.address);
    out.append(c.ipv6 ? ",\"family\":\"ipv6\"," : ",\"family\":\"ipv4\",");
  }
  out.append("\"port\":");
  WriteInt(out, c.port);
  if (!c.attempts.empty()) {
    out.append(",\"attempts\":[");
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      out.append(i > 0 ? ",{\"address\":" : "{\"address\":");
      WriteText(out, c.attempts[i].address);
      if (!c.attempts[i].error.empty()) {
        out.append(",\"error\":");
        WriteText(out, c.attempts[i].error);
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  for (std::size_t p = 0; p < base::kProbePhases; ++p) {
    if (c.times.micros[p] < 0) continue;
    out.append(",\"").append(base::texts::kPhaseNames[p]).append("_ms\":");
    WriteMillis(out, c.times.micros[p]);
  }
  out.append(",\"total_ms\":");
  WriteMillis(out, c.times.total);
}

void WriteFailure(std::string& out, const FailureDetail& f) {
  if (!f.failed) return;
  out.append(",\"phase\":\"").append(base::PhaseName(f.phase)).append("\",\"error\":");
  WriteText(out, f.error);
}

void WriteTls(std::string& out, const TlsDetail& t) {
  out.append(",\"tls\":{\"version\":");
  WriteText(out, t.version);
  out.append(",\"cipher\":");
  WriteText(out, t.cipher);
  out.append(",\"verified\":");
  WriteBool(out, t.verified);
  if (!t.verified) {
    out.append(",\"verify_error\":");
    WriteText(out, t.verify_error);
  }
  if (t.has_leaf) {
    out.append(",\"subject\":");
    WriteText(out, t.subject);
    out.append(",\"issuer\":");
    WriteText(out, t.issuer);
    out.append(",\"dns_names\":");
    WriteTexts(out, t.dns_names);
    out.append(",\"not_before\":");
    WriteInstant(out, t.not_before);
    out.append(",\"not_after\":");
    WriteInstant(out, t.not_after);
    out.append(",\"days_left\":");
    WriteInt(out, t.days_left);
    out.append(",\"chain_earliest_not_after\":");
    WriteInstant(out, t.chain_not_after);
  }
  out.push_back('}');
}

void Write(std::string& out, const PingDetail& d) {
  out.append(",\"detail\":{");
  WriteConnection(out, d.connection);
  WriteFailure(out, d.failure);
  out.push_back('}');
}

void Write(std::string& out, const RequestDetail& r) {
  out.append("{\"reused\":");
  WriteBool(out, r.reused);
  out.push_back(',');
  WriteConnection(out, r.connection);
  if (r.status_code != 0) {
    out.append(",\"status_code\":");
    WriteInt(out, r.status_code);
    out.append(",\"http_version\":");
    WriteText(out, r.http_version);
    out.append(",\"head_bytes\":");
    WriteInt(out, r.head_bytes);
  }
  if (r.tls) WriteTls(out, *r.tls);
  out.push_back('}');
}

void Write(std::string& out, const FetchDetail& d) {
  out.append(",\"detail\":{\"requests\":[");
  for (std::size_t i = 0; i < d.requests.size(); ++i) {
    if (i > 0) out.push_back(',');
    Write(out, d.requests[i]);
  }
  out.push_back(']');
  WriteFailure(out, d.failure);
  out.push_back('}');
}

// Room for the fixed parts of a record plus its texts, each of which may grow up to six times
// when every byte needs \u00XX; the common case fits without a second allocation.
std::size_t SizeHint(const PingResponse& r) {
  return 64 + r.Host.size() + r.Host.size() / 4 + (r.detail ? 160 + r.detail->failure.error.size() : 0);
}

std::size_t SizeHint(const HTTPFetchResponse& r) {
  std::size_t texts = r.ID.size() + r.OriginalHost.size() + r.Host.size() + r.StatusText.size();
  for (const auto& location : r.Redirects) texts += location.size() + 3;
  if (r.detail) texts += 64 + 300 * r.detail->requests.size() + r.detail->failure.error.size();
  return 128 + texts + texts / 4;
}

void Write(std::string& out, const PingResponse& r) {
  out.append("{\"host\":");
  WriteText(out, r.Host);
  out.append(",\"port\":");
  WriteInt(out, r.Port);
  out.append(",\"alive\":");
  WriteBool(out, r.Alive);
  out.append(",\"ping\":");
  WriteInt(out, r.Ping);
  if (r.detail) Write(out, *r.detail);
  out.push_back('}');
}

void Write(std::string& out, const HTTPFetchResponse& r) {
  out.append("{\"id\":");
  WriteText(out, r.ID);
  out.append(",\"original_host\":");
  WriteText(out, r.OriginalHost);
  out.append(",\"host\":");
  WriteText(out, r.Host);
  out.append(",\"status_code\":");
  WriteInt(out, r.StatusCode);
  out.append(",\"status_text\":");
  WriteText(out, r.StatusText);
  out.append(",\"response_time\":");
  WriteInt(out, r.ResponseTime);
  out.append(",\"redirects\":[");
  for (std::size_t i = 0; i < r.Redirects.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteText(out, r.Redirects[i]);
  }
  out.push_back(']');
  if (r.detail) Write(out, *r.detail);
  out.push_back('}');
}

template <typename Record>
std::string WriteOne(const Record& record) {
  std::string out;
  out.reserve(SizeHint(record));
  Write(out, record);
  return out;
}

template <typename Record>
std::string WriteMany(const std::vector<Record>& records) {
  std::size_t hint = 2;
  for (const auto& r : records) hint += SizeHint(r) + 1;
  std::string out;
  out.reserve(hint);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    Write(out, records[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string WriteJson(const PingResponse& record) { return WriteOne(record); }
std::string WriteJson(const std::vector<PingResponse>& records) { return WriteMany(records); }
std::string WriteJson(const HTTPFetchResponse& record) { return WriteOne(record); }
std::string WriteJson(const std::vector<HTTPFetchResponse>& records) { return WriteMany(records); }

}  // namespace hostprobe::wire

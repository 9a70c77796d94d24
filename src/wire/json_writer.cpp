// The JSON writer for answers: compact, every field in record order, and texts escaped so that an
// answer is safe to embed in HTML (< > & escaped) and in JavaScript source (U+2028, U+2029).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Room for the fixed parts of a record plus its texts, each of which may grow up to six times
// when every byte needs \u00XX; the common case fits without a second allocation.
std::size_t SizeHint(const PingResponse& r) { return 64 + r.Host.size() + r.Host.size() / 4; }

std::size_t SizeHint(const HTTPFetchResponse& r) {
  std::size_t texts = r.ID.size() + r.OriginalHost.size() + r.Host.size() + r.StatusText.size();
  for (const auto& location : r.Redirects) texts += location.size() + 3;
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
  out.append("]}");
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

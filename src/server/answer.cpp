#include "server/answer.h"

#include <charconv>

#include "base/ascii.h"
#include "http/date.h"
#include "http/field.h"
#include "http/status.h"
#include "server/texts.h"

namespace hostprobe::server {
namespace {

bool WrittenByServer(std::string_view name) {
  return base::EqualsIgnoreCase(name, "Date") || base::EqualsIgnoreCase(name, "Content-Length") ||
         base::EqualsIgnoreCase(name, "Content-Type") || base::EqualsIgnoreCase(name, "Connection") ||
         base::EqualsIgnoreCase(name, "Server") || base::EqualsIgnoreCase(name, "Transfer-Encoding");
}

void AppendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void AppendAnswer(std::string& out, const Answer& a) {
  std::string_view content_type = a.content_type;
  if (content_type.empty()) content_type = http::LastValue(a.headers, "Content-Type");
  if (content_type.empty() && !a.body.empty()) content_type = texts::kDefaultContentType;

  // Sized first, so that the answer costs one allocation at most instead of one per doubling.
  constexpr std::size_t kFixed = 128;  // the status line and the server's own headers, at their longest
  std::size_t size = kFixed + http::StatusText(a.status).size() + content_type.size();
  for (const http::Field& f : a.headers) size += f.name.size() + f.value.size() + 4;
  if (!a.omit_body) size += a.body.size();
  out.reserve(out.size() + size);

  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::size_t>(a.status < 0 ? 0 : a.status));
  out += ' ';
  out += http::StatusText(a.status);
  out += "\r\nDate: ";
  out += http::CachedHttpDate();
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  AppendNumber(out, a.body.size());
  out += "\r\n";
  for (const http::Field& f : a.headers) {
    if (WrittenByServer(f.name)) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (a.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!a.omit_body) out += a.body;
}

Answer ErrorAnswer(const base::Error& error, std::span<const http::Field> headers) {
  Answer a;
  a.status = error.HttpStatus() != 0 ? error.HttpStatus() : 500;
  a.content_type = texts::kDefaultContentType;
  a.body = error.Text();
  a.headers = headers;
  return a;
}

std::string ConnectionLimitAnswer() {
  std::string out(texts::kRefusalHead);
  out += "Date: ";
  out += http::CachedHttpDate();
  out += "\r\nContent-Type: ";
  out += texts::kRefusalContentType;
  out += "\r\nContent-Length: ";
  AppendNumber(out, texts::kRefusalBody.size());
  out += "\r\n\r\n";
  out += texts::kRefusalBody;
  return out;
}

}  // namespace hostprobe::server

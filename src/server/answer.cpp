#include "server/answer.h"

#include <charconv>

#include "http/date.h"
#include "http/status.h"

namespace hostprobe::server {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool WrittenByServer(std::string_view name) {
  return EqualsIgnoreCase(name, "Date") || EqualsIgnoreCase(name, "Content-Length") ||
         EqualsIgnoreCase(name, "Content-Type") || EqualsIgnoreCase(name, "Connection") ||
         EqualsIgnoreCase(name, "Server") || EqualsIgnoreCase(name, "Transfer-Encoding");
}

void AppendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void AppendAnswer(std::string& out, const Answer& a) {
  std::string_view content_type = a.content_type;
  if (content_type.empty()) {
    for (const HeaderField& f : a.headers) {
      if (EqualsIgnoreCase(f.name, "Content-Type")) content_type = f.value;
    }
  }
  if (content_type.empty() && !a.body.empty()) content_type = kDefaultContentType;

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
  for (const HeaderField& f : a.headers) {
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

Answer ErrorAnswer(const base::Error& error, std::span<const HeaderField> headers) {
  Answer a;
  a.status = error.HttpStatus() != 0 ? error.HttpStatus() : 500;
  a.content_type = kDefaultContentType;
  a.body = error.Text();
  a.headers = headers;
  return a;
}

std::string ConnectionLimitAnswer() {
  constexpr std::string_view kBody = "The connection cannot be served because Server.Concurrency limit exceeded";
  std::string out = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
  out += http::CachedHttpDate();
  out += "\r\nContent-Type: text/plain\r\nContent-Length: ";
  AppendNumber(out, kBody.size());
  out += "\r\n\r\n";
  out += kBody;
  return out;
}

}  // namespace hostprobe::server

#include "http_client/request.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/str_cat.h"
#include "http_client/texts.h"

namespace hostprobe::http_client {
namespace {

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// RFC 3986 section 3.2.3: "host:" means the default port; the empty port is dropped.
std::string RemoveEmptyPort(std::string host) {
  if (!host.empty() && host.back() == ':' && host.find(']', host.rfind(':')) == std::string::npos) host.pop_back();
  return host;
}

}  // namespace

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + password.size() + 1);
  pair.append(user).append(":").append(password);
  return base::StrCat({texts::kBasicPrefix, Base64(pair)});
}

void Request::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (base::EqualsIgnoreCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

base::Result<Request> NewRequest(std::string_view url) {
  auto parsed = http::Url::Parse(url);
  if (!parsed.ok()) return std::move(parsed).error();
  Request request;
  request.url = std::move(*parsed);
  request.url.host = RemoveEmptyPort(std::move(request.url.host));
  return request;
}

std::string RequestBytes(const Request& request) {
  std::string out = "GET " + request.url.RequestURI() + " HTTP/1.1\r\nHost: ";
  std::string host = request.url.host;
  // RFC 6874 zone identifiers are local to this machine and never go on the wire.
  if (const auto zone = host.find('%'); zone != std::string::npos && host.starts_with("[")) {
    host = host.substr(0, zone) + host.substr(host.find(']'));
  }
  out += host;
  out += "\r\n";
  if (auto ua = request.Header("User-Agent"); !ua.empty()) {
    out.append("User-Agent: ").append(ua).append("\r\n");
  }
  std::vector<const http::ResponseField*> rest;
  for (const auto& h : request.headers) {
    if (!base::EqualsIgnoreCase(h.name, "User-Agent")) rest.push_back(&h);
  }
  std::stable_sort(rest.begin(), rest.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* h : rest) out.append(h->name).append(": ").append(h->value).append("\r\n");
  if (request.Header("Accept-Encoding").empty() && request.Header("Range").empty()) {
    out += texts::kAcceptEncodingLine;
  }
  out += "\r\n";
  return out;
}

}  // namespace hostprobe::http_client

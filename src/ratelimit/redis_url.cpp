#include "ratelimit/redis_url.h"

#include <algorithm>
#include <optional>

#include "base/mask.h"
#include "ratelimit/texts.h"

namespace hostprobe::ratelimit {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool NameLike(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

// "host[:port][/db]" into `out`; false when any part cannot be read.
bool ParseHostPortDb(std::string_view rest, RedisEndpoint& out) {
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty() && (!AllDigits(db) || db.size() > 5)) return false;
    if (!db.empty()) out.db = static_cast<std::uint32_t>(std::stoul(std::string(db)));
  }
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (!AllDigits(port) || port.size() > 5) return false;
    const unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return false;
    out.port = static_cast<std::uint16_t>(n);
    rest = rest.substr(0, colon);
  }
  if (!NameLike(rest)) return false;
  out.host = std::string(rest);
  return true;
}

}  // namespace

std::string RedisEndpoint::Display() const { return host + ":" + std::to_string(port) + "/" + std::to_string(db); }

base::Result<RedisEndpoint> ParseRedisUrl(std::string_view url) {
  const auto refuse = [url] {
    std::string text(texts::kRedisUrlRefusal);
    text += base::MaskPassword(url, base::kRedisUserinfo, texts::kPasswordShown);
    text += texts::kRedisUrlRefusalEnd;
    return base::Error(std::move(text));
  };
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return refuse();
  std::string_view rest = url.substr(kScheme.size());
  RedisEndpoint out;
  // The same cut as the refusal's mask, so whatever is read as the password is what it hides.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::optional<base::PasswordSpan> span = base::FindPassword(url, base::kRedisUserinfo);
    if (!span) return refuse();
    out.user = std::string(url.substr(kScheme.size(), span->colon - kScheme.size()));
    out.password = std::string(url.substr(span->colon + 1, span->at - span->colon - 1));
    if (out.password.empty()) return refuse();
    rest = rest.substr(at + 1);
  }
  if (!ParseHostPortDb(rest, out)) return refuse();
  return out;
}

}  // namespace hostprobe::ratelimit

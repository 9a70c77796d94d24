// The rules here mirror what widely used HTTP clients accept, so that a target that works with
// them works with us: lenient about bytes in the path, strict about escapes and the host.
#include "http/url.h"

#include <string>
#include <utility>
#include <vector>

#include "base/mask.h"
#include "base/quote.h"
#include "http/texts.h"

namespace hostprobe::http {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

struct ParseFailure {
  std::string reason;
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 3986 section 2: whether byte c must be percent-encoded in the given part.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims (section 3.2.2), ':' for the port, brackets for IPv6 literals, and '<' '>' '"'
    // which can never be percent-encoded in a host anyway.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string EscapeError(std::string_view s) { return std::string(texts::kInvalidEscape) + base::Quote(s); }

// Decodes percent escapes, validating them; in the host only non-ASCII bytes may be escaped
// (RFC 6874 zone identifiers aside) and only registered-name bytes may appear unescaped.
std::optional<ParseFailure> Unescape(std::string_view s, Mode mode, std::string& out) {
  std::size_t n = 0;
  bool has_plus = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i);
        if (bad.size() > 3) bad = bad.substr(0, 3);
        return ParseFailure{EscapeError(bad)};
      }
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return ParseFailure{EscapeError(s.substr(i, 3))};
      }
      if (mode == Mode::kZone) {
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return ParseFailure{EscapeError(s.substr(i, 3))};
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      const auto b = static_cast<unsigned char>(c);
      if ((mode == Mode::kHost || mode == Mode::kZone) && b < 0x80 && ShouldEscape(b, mode)) {
        return ParseFailure{std::string(texts::kInvalidHostCharacter) + base::Quote(s.substr(i, 1)) + std::string(texts::kInHostName)};
      }
      ++i;
    }
  }
  if (n == 0 && !has_plus) {
    out.assign(s);
    return std::nullopt;
  }
  out.clear();
  out.reserve(s.size() - 2 * n);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return std::nullopt;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether s is a valid escaped form (RFC 3986 appendix A pchar, plus brackets) for the mode.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<ParseFailure> ParseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return ParseFailure{std::string(texts::kMissingBracket)};
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return ParseFailure{std::string(texts::kInvalidPort) + base::Quote(colon_port) + std::string(texts::kAfterHost)};
    }
    // RFC 6874: a zone identifier inside the brackets is introduced by "%25".
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string h1, h2, h3;
      if (auto f = Unescape(host.substr(0, zone), Mode::kHost, h1)) return f;
      if (auto f = Unescape(host.substr(zone, close - zone), Mode::kZone, h2)) return f;
      if (auto f = Unescape(host.substr(close), Mode::kHost, h3)) return f;
      out = h1 + h2 + h3;
      return std::nullopt;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return ParseFailure{std::string(texts::kInvalidPort) + base::Quote(colon_port) + std::string(texts::kAfterHost)};
    }
  }
  return Unescape(host, Mode::kHost, out);
}

std::optional<ParseFailure> ParseAuthority(std::string_view authority, Url& url) {
  const auto at = authority.rfind('@');
  const std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto f = ParseHost(host_part, url.host)) return f;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return ParseFailure{std::string(texts::kInvalidUserinfo)};
  UserInfo user;
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    if (auto f = Unescape(userinfo, Mode::kUserPassword, user.username)) return f;
  } else {
    if (auto f = Unescape(userinfo.substr(0, colon), Mode::kUserPassword, user.username)) return f;
    if (auto f = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, user.password)) return f;
    user.password_set = true;
  }
  url.user = std::move(user);
  return std::nullopt;
}

std::optional<ParseFailure> SetPath(Url& url, std::string_view p) {
  std::string path;
  if (auto f = Unescape(p, Mode::kPath, path)) return f;
  url.path = std::move(path);
  if (Escape(url.path, Mode::kPath) == p) {
    url.raw_path.clear();
  } else {
    url.raw_path.assign(p);
  }
  return std::nullopt;
}

std::optional<ParseFailure> SetFragment(Url& url, std::string_view f) {
  std::string frag;
  if (auto fail = Unescape(f, Mode::kFragment, frag)) return fail;
  url.fragment = std::move(frag);
  if (Escape(url.fragment, Mode::kFragment) == f) {
    url.raw_fragment.clear();
  } else {
    url.raw_fragment.assign(f);
  }
  return std::nullopt;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ':'.
// Text that does not start like a scheme simply has none.
std::optional<ParseFailure> GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseFailure{std::string(texts::kMissingScheme)};
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
      return std::nullopt;
    }
    break;
  }
  scheme = {};
  rest = raw;
  return std::nullopt;
}

std::optional<ParseFailure> ParseNoFragment(std::string_view raw, Url& url) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseFailure{std::string(texts::kControlCharacter)};
    }
  }
  if (raw == "*") {
    url.path = "*";
    return std::nullopt;
  }
  std::string_view scheme, rest;
  if (auto f = GetScheme(raw, scheme, rest)) return f;
  url.scheme = ToLowerAscii(scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // RFC 3986 section 3: no authority and a rootless path, e.g. "mailto:a@b".
      url.opaque.assign(rest);
      return std::nullopt;
    }
    // Section 4.2: "a:b" would read as a scheme, so a colon may not come before the first slash.
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseFailure{std::string(texts::kColonInFirstSegment)};
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto f = ParseAuthority(authority, url)) return f;
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }
  return SetPath(url, rest);
}

// RFC 3986 section 5.2.2 merge and 5.2.4 remove_dot_segments on escaped paths.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full.assign(base);
  } else if (ref[0] != '/') {
    const auto slash = base.rfind('/');
    full.assign(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full.append(ref);
  } else {
    full.assign(ref);
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last segment in place; dst always starts with '/', so `last` is never npos.
      const auto last = dst.rfind('/');
      dst.resize(last == 0 ? 1 : last);
      if (last == 0) first = true;
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void SplitHostPort(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  const auto colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

std::string UserString(const UserInfo& user, bool redact) {
  std::string s = Escape(user.username, Mode::kUserPassword);
  if (user.password_set) {
    s.push_back(':');
    s += redact ? std::string(texts::kMaskedPassword) : Escape(user.password, Mode::kUserPassword);
  }
  return s;
}

std::string Serialize(const Url& u, bool redact) {
  std::string buf;
  if (!u.scheme.empty()) {
    buf += u.scheme;
    buf.push_back(':');
  }
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    bool authority = false;
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!(u.omit_host && u.host.empty() && !u.user)) {
        if (!u.host.empty() || !u.path.empty() || u.user) {
          buf += "//";
          authority = true;
        }
        if (u.user) {
          buf += UserString(*u.user, redact);
          buf.push_back('@');
        }
        if (!u.host.empty()) buf += Escape(u.host, Mode::kHost);
      }
    }
    const std::string path = u.EscapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf.push_back('/');
    // RFC 3986 section 3.3: without an authority a path cannot begin with "//", which would read
    // back as one; "/." in front keeps it a path and names the same resource (section 5.2.4).
    if (!authority && path.starts_with("//")) buf += "/.";
    if (buf.empty()) {
      // RFC 3986 section 4.2: "./" keeps a colon in the first segment from reading as a scheme.
      const std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    buf.push_back('?');
    buf += u.raw_query;
  }
  if (!u.fragment.empty()) {
    buf.push_back('#');
    buf += u.EscapedFragment();
  }
  return buf;
}

}  // namespace

base::Error UrlError(std::string_view op, std::string_view url, std::string_view reason) {
  const std::string masked = MaskPassword(url);
  std::string text;
  text.reserve(op.size() + masked.size() + reason.size() + 8);
  text.append(op).append(" ").append(base::Quote(masked)).append(": ").append(reason);
  const std::string inner = base::Error(std::string(reason)).Dump();
  return base::Error(std::move(text))
      .WithDump(std::string(texts::kUrlErrorType), {{"Op", std::string(op)}, {"URL", masked}, {"Err", inner, false}});
}

std::string MaskPassword(std::string_view text) {
  static const std::string kReplacement = ":" + std::string(texts::kMaskedPassword);
  return base::MaskPassword(text, base::kRfc3986Userinfo, kReplacement);
}

base::Result<Url> Url::Parse(std::string_view text) {
  const auto hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  Url url;
  if (auto f = ParseNoFragment(main, url)) return UrlError(texts::kParseOp, main, f->reason);
  if (hash == std::string_view::npos) return url;
  const std::string_view frag = text.substr(hash + 1);
  if (frag.empty()) return url;
  if (auto f = SetFragment(url, frag)) return UrlError(texts::kParseOp, text, f->reason);
  return url;
}

Url Url::ResolveReference(const Url& ref) const {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // The escaped path is already valid, so the decode cannot fail.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

base::Result<Url> Url::ParseRef(std::string_view ref) const {
  auto parsed = Url::Parse(ref);
  if (!parsed.ok()) return std::move(parsed).error();
  return ResolveReference(*parsed);
}

std::string Url::String() const { return Serialize(*this, false); }

std::string Url::Redacted() const { return Serialize(*this, true); }

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    std::string decoded;
    if (!Unescape(raw_path, Mode::kPath, decoded) && decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    std::string decoded;
    if (!Unescape(raw_fragment, Mode::kFragment, decoded) && decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result.push_back('?');
    result += raw_query;
  }
  return result;
}

std::string Url::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(p);
}

}  // namespace hostprobe::http

// The standard URL form used by the outbound client: a lenient parser that accepts what common
// HTTP clients accept, reference resolution by RFC 3986 section 5.2, the full text form, and
// password masking for any URL text that appears in an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hostprobe::http {

struct UserInfo {
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  bool password_set = false;
};

// Field meanings follow the common split of a URL: Path and Fragment are percent-decoded, RawPath
// and RawFragment keep the sent form only when re-encoding would not give it back, RawQuery is kept
// exactly as sent.
struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style: everything behind "scheme:" that does not start with '/'
  std::optional<UserInfo> user;
  std::string host;  // host or host:port, brackets kept for IPv6 literals
  std::string path;
  std::string raw_path;
  bool omit_host = false;    // "scheme:/path": no authority was given
  bool force_query = false;  // a '?' with nothing behind it
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // Parses an absolute URL or a relative reference. Accepts spaces, '|' and other unusual bytes in
  // the path, query and fragment. Fails on ASCII control bytes, a malformed percent escape, a bad
  // byte or escape in the host, a port that is not all digits, and a colon in the first segment of
  // a scheme-less path. The error text is `parse "TEXT": reason` with any password in TEXT masked.
  static base::Result<Url> Parse(std::string_view text);

  // RFC 3986 section 5.2: this URL is the base, ref the reference.
  Url ResolveReference(const Url& ref) const;
  // Parses ref and resolves it against this URL.
  base::Result<Url> ParseRef(std::string_view ref) const;

  // The full text form, escaped where the parts need it.
  std::string String() const;
  // String() with the password, if any, shown as "***".
  std::string Redacted() const;

  // The path (escaped) and query as sent on a request line; "/" for an empty path.
  std::string RequestURI() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits after the host, empty when none.
  std::string Port() const;
};

// Masks the password of the authority of a URL-like text ("user:secret@host" -> "user:***@host")
// without parsing it: used where the text may not be a valid URL at all.
std::string MaskPassword(std::string_view text);

// The parse failure as an error value: text `OP "MASKED-URL": reason`, dumped as *url.Error.
base::Error UrlError(std::string_view op, std::string_view url, std::string_view reason);

}  // namespace hostprobe::http

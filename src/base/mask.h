// Finding and hiding the password in a URL's user information: one routine for every place that
// shows a URL which may carry one (error texts, the resolved-address log, the Redis setting).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hostprobe::base {

// How a parser of this service cuts the user information out of a URL. Each display must cut as
// the parser that reads the URL does: a password is only hidden when it is found where that
// parser finds it.
struct UserinfoGrammar {
  // True: the authority follows the first "//" when that opens the text or follows "SCHEME:"
  // (RFC 3986 section 3.1 scheme characters), else the text has none but may still begin with a
  // scheme-less "user:secret@host". False: the authority follows the first "://", or opens the text.
  bool checked_scheme;
  // The characters that end the authority; empty: it runs to the end of the text.
  std::string_view authority_ends;
  // True: the user information ends at the authority's last "@" (RFC 3986 grammar); false: at its
  // first.
  bool last_at;
};

// The outbound client's URL grammar (RFC 3986 section 3.2).
inline constexpr UserinfoGrammar kRfc3986Userinfo{true, "/?#", true};
// The address parser: host section up to the first "/", user information up to its first "@".
inline constexpr UserinfoGrammar kAddressUserinfo{false, "/", false};
// The Redis URL setting: the password may hold "/" and "@", so the user information runs to the
// last "@" of everything behind "://".
inline constexpr UserinfoGrammar kRedisUserinfo{false, "", true};

// Where the password lies in a URL: from the ":" that opens it up to the "@" that ends the user
// information (both offsets into the text). The ":" is the user information's first.
struct PasswordSpan {
  std::size_t colon;
  std::size_t at;
};

// The user information's password span as `grammar` cuts it; nullopt when the text has no user
// information or that has no ":".
std::optional<PasswordSpan> FindPassword(std::string_view url, const UserinfoGrammar& grammar);

// The text with the password span, its ":" included, replaced by `replacement` (":***" keeps the
// colon and hides the password; "" leaves out both). Unchanged when FindPassword finds nothing.
std::string MaskPassword(std::string_view url, const UserinfoGrammar& grammar, std::string_view replacement);

}  // namespace hostprobe::base

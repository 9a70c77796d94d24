#include "base/mask.h"

namespace hostprobe::base {
namespace {

constexpr bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where the authority begins.
std::size_t AuthorityStart(std::string_view text, bool checked_scheme) {
  if (!checked_scheme) {
    const std::size_t sep = text.find("://");
    return sep == std::string_view::npos ? 0 : sep + 3;
  }
  const std::size_t sep = text.find("//");
  if (sep == std::string_view::npos) return 0;
  std::string_view scheme = text.substr(0, sep);
  if (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  for (const char c : scheme) {
    if (!IsSchemeChar(c)) return 0;
  }
  return sep == 0 || text[sep - 1] == ':' ? sep + 2 : 0;
}

}  // namespace

std::optional<PasswordSpan> FindPassword(std::string_view url, const UserinfoGrammar& grammar) {
  const std::size_t start = AuthorityStart(url, grammar.checked_scheme);
  const std::string_view rest = url.substr(start);
  const std::string_view authority =
      grammar.authority_ends.empty() ? rest : rest.substr(0, rest.find_first_of(grammar.authority_ends));
  const std::size_t at = grammar.last_at ? authority.rfind('@') : authority.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return PasswordSpan{start + colon, start + at};
}

std::string MaskPassword(std::string_view url, const UserinfoGrammar& grammar, std::string_view replacement) {
  const std::optional<PasswordSpan> span = FindPassword(url, grammar);
  if (!span) return std::string(url);
  std::string out;
  out.reserve(url.size() + replacement.size());
  out.append(url.substr(0, span->colon)).append(replacement).append(url.substr(span->at));
  return out;
}

}  // namespace hostprobe::base

// Header fields and the pieces of RFC 9110 grammar that every reader of them shares: tokens,
// optional whitespace, field-value bytes and comma-separated lists.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace hostprobe::http {

// One header field, or any other name/value pair kept in order.
struct Field {
  std::string name;
  std::string value;
};

// tchar of RFC 9110 section 5.6.2: a visible ASCII byte other than the delimiters "(),/:;<=>?@[\]{}
// and DQUOTE.
constexpr bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// token = 1*tchar; the empty text is none.
bool IsToken(std::string_view s);

// field-value bytes of RFC 9110 section 5.5: visible ASCII, SP, HTAB and obs-text; no other
// controls (CR, LF, NUL and DEL among them).
constexpr bool IsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// The bytes of OWS (RFC 9110 section 5.6.3): SP and HTAB only. CR and LF are line ends, never
// blanks, so trimming leaves them for the caller to refuse.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// s without the blanks at either end.
std::string_view TrimBlanks(std::string_view s);

// Calls f(element) on each element of a comma-separated list value (RFC 9110 section 5.6.1) in
// order, blanks trimmed; empty elements are skipped, as the list rule allows.
template <typename F>
void ForEachListElement(std::string_view value, F&& f) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Whether any field named `name` lists `token` (both matched ASCII case-insensitively).
bool ListsToken(std::span<const Field> fields, std::string_view name, std::string_view token);

// The value of the first, or the last, field named `name` (ASCII case-insensitive); empty when
// there is none. A repeated field the server received counts by its last copy; a response's by its
// first, as common clients read one.
std::string_view FirstValue(std::span<const Field> fields, std::string_view name);
std::string_view LastValue(std::span<const Field> fields, std::string_view name);

}  // namespace hostprobe::http

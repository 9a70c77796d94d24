#include "http/multipart.h"

#include "base/ascii.h"
#include "http/field.h"
#include "http/texts.h"

namespace hostprobe::http {
namespace {

// RFC 2046 section 5.1.1 allows boundaries of 1 to 70 characters.
constexpr std::size_t kMaxBoundary = 70;

std::optional<std::string> Failure(std::string_view detail) { return std::string(texts::kMultipartFailure) + std::string(detail); }

// Skips transport padding (RFC 2046: linear white space after a delimiter) and the line end.
bool SkipToLineEnd(std::string_view body, std::size_t& pos) {
  while (pos < body.size() && IsBlank(body[pos])) ++pos;
  if (body.compare(pos, 2, "\r\n") == 0) {
    pos += 2;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  if (!base::EqualsIgnoreCase(TrimBlanks(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi + 1);
  // parameters = *( OWS ";" OWS parameter ), RFC 9110 section 5.6.6
  while (!rest.empty()) {
    rest = TrimBlanks(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = TrimBlanks(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    rest = TrimBlanks(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && IsTokenChar(static_cast<unsigned char>(rest[i]))) ++i;
      value.assign(rest.substr(0, i));
      rest.remove_prefix(i);
    }
    rest = TrimBlanks(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    if (base::EqualsIgnoreCase(name, "boundary")) {
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ValidateMultipartForm(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) return Failure(texts::kInvalidBoundary);
  const std::string dash_boundary = "--" + std::string(boundary);

  // A delimiter is "--boundary" at the start of a line, followed by "--" (the close delimiter) or
  // by optional padding and the line end; the same bytes followed by anything else are content.
  auto is_delimiter_at = [&](std::size_t at) {
    std::size_t after = at + dash_boundary.size();
    if (body.compare(after, 2, "--") == 0) return true;
    return SkipToLineEnd(body, after);
  };
  auto find_delimiter = [&](std::size_t from) -> std::size_t {
    for (std::size_t at = body.find(dash_boundary, from); at != std::string_view::npos;
         at = body.find(dash_boundary, at + 1)) {
      bool line_start = at == 0 || (at >= 2 && body.compare(at - 2, 2, "\r\n") == 0);
      if (line_start && is_delimiter_at(at)) return at;
    }
    return std::string_view::npos;
  };

  std::size_t at = find_delimiter(0);
  if (at == std::string_view::npos) return Failure(texts::kNoDelimiter);
  for (;;) {
    std::size_t pos = at + dash_boundary.size();
    if (body.compare(pos, 2, "--") == 0) {
      // The close delimiter; anything after it is epilogue.
      return std::nullopt;
    }
    SkipToLineEnd(body, pos);
    // Part header section: field lines up to an empty line.
    for (;;) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return Failure(texts::kPartHeadersCut);
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return Failure(texts::kBadPartHeader);
      std::string_view name = line.substr(0, colon);
      if (!IsToken(name)) return Failure(texts::kBadPartHeader);
    }
    // The part's content ends with the CRLF before the next delimiter; an empty content still has
    // that CRLF, which the header section's empty line may share.
    at = find_delimiter(pos >= 2 ? pos - 2 : pos);
    if (at == std::string_view::npos) return Failure(texts::kNoCloseDelimiter);
  }
}

}  // namespace hostprobe::http

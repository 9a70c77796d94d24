// Reading the resolver's own configuration files (/etc/hosts, /etc/nsswitch.conf,
// /etc/resolv.conf) the way glibc reads them: lines, and words split at blanks.
#pragma once

#include <string_view>
#include <vector>

namespace hostprobe::net {

// glibc's resolver files separate words with spaces and tabs; a carriage return of a file edited
// elsewhere counts as one too.
constexpr bool IsConfigBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of one line, views into it.
inline std::vector<std::string_view> ConfigWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsConfigBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsConfigBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The line up to a "#" that starts a comment anywhere in it.
constexpr std::string_view BeforeComment(std::string_view line) {
  const std::size_t hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

// Calls each(line) for every line of text, without its line feed.
template <typename Each>
void ForEachConfigLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    each(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace hostprobe::net

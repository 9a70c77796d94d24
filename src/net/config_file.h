// Reading the resolver's own configuration files (/etc/hosts, /etc/nsswitch.conf,
// /etc/resolv.conf) the way glibc reads them: whole files, lines, and words split at blanks; and
// telling whether a file changed since it was read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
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

// The whole of the file at `path`; `found` says whether it could be opened.
std::string ReadConfigFile(const char* path, bool& found);

// What changes when a file is replaced or written: compared to see whether it must be read again.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st);
// A missing or unreadable file has the empty stamp.
FileStamp StampOf(const char* path);

}  // namespace hostprobe::net

// Reading and writing code points as UTF-8 (RFC 3629).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hostprobe::base {

inline constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Char {
  std::uint32_t code_point;
  std::size_t length;  // 1 to 4 bytes; 0 when the bytes start no well-formed sequence
};

// Decodes the sequence that starts at p (p < end) by RFC 3629 section 4: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short by end. On failure the length is 0 and
// the caller takes the byte at p alone, starting afresh at the next one, so a stray continuation
// byte never swallows the character behind it.
constexpr Utf8Char DecodeUtf8(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  std::uint32_t cp = 0;
  // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and code points
  // past U+10FFFF (F4); C0, C1 and F5 to FF start nothing.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (static_cast<std::size_t>(end - p) < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, length};
}

// The same for the sequence at text[i] (i < text.size()).
inline Utf8Char DecodeUtf8(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return DecodeUtf8(p + i, p + text.size());
}

// Appends cp (at most U+10FFFF; the caller has ruled out surrogates) in its UTF-8 form.
inline void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace hostprobe::base

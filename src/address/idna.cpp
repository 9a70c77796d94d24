// Unicode lower case and Punycode (RFC 3492) for the public suffix list's internationalised rules.
#include "address/idna.h"

#include <locale.h>

#include <cstdint>
#include <cwctype>
#include <vector>

#include "base/utf8.h"

namespace hostprobe::address {
namespace {

// glibc's C.UTF-8 locale carries the Unicode case tables; a process-wide copy is created once and
// only read afterwards, so towlower_l on it is thread-safe whatever the global locale is.
locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// RFC 3492 section 5 parameters.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

// RFC 3492 section 6.1.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (((kBase - kTmin + 1) * delta) / (delta + kSkew));
}

char Digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = UnicodeLocale();
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const auto [cp, length] = base::DecodeUtf8(text, i);
    if (length == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    i += length;
    std::uint32_t lower = cp;
    if (locale != static_cast<locale_t>(nullptr)) {
      lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    base::AppendUtf8(out, lower);
  }
  return out;
}

std::optional<std::string> PunycodeEncode(std::string_view label) {
  std::vector<std::uint32_t> input;
  input.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    const auto [cp, length] = base::DecodeUtf8(label, i);
    if (length == 0) return std::nullopt;
    input.push_back(cp);
    i += length;
  }

  std::string output;
  for (std::uint32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic;
  if (basic > 0) output.push_back('-');

  constexpr std::uint32_t kMax = UINT32_MAX;
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (std::uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (std::uint32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        output.push_back(Digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      output.push_back(Digit(q));
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

std::optional<std::string> ToAsciiName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    const std::string label = ToLowerUnicode(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      out += label;
    } else {
      const std::optional<std::string> encoded = PunycodeEncode(label);
      if (!encoded) return std::nullopt;
      out += "xn--";
      out += *encoded;
    }
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

}  // namespace hostprobe::address

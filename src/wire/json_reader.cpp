// The JSON reader for request bodies. It behaves like the decoder our callers have always been
// served by: the whole body is checked as RFC 8259 JSON before anything counts (a syntax error
// leaves the record untouched), keys match exactly or else by simple case folding, a value of the
// wrong type is skipped and remembered as a failure while the rest is still read. One pass, no
// recursion on caller-controlled nesting: skipped values are walked with an explicit stack.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "wire/json.h"
#include "wire/texts.h"

namespace hostprobe::wire {
namespace {

// Containers nested deeper than this are refused as malformed, whether read or skipped, so a body
// of ten thousand '[' cannot exhaust anything.
constexpr int kMaxDepth = 10000;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller has checked there are four bytes).
inline bool Hex4(const char* p, std::uint32_t& out) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}

// Case-insensitive key match against a field name made of lower-case ASCII letters and '_'.
// Simple case folding (Unicode CaseFolding.txt, status C+S) maps only two non-ASCII characters
// onto ASCII letters: U+017F LATIN SMALL LETTER LONG S onto s and U+212A KELVIN SIGN onto k.
// Every other non-ASCII character folds to a non-ASCII one and so can never match.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      const char lower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      if (lower != n) return false;
      ++i;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Index of the field that key selects, or -1: an exact match anywhere wins over a folded one.
template <std::size_t N>
int FieldIndex(std::string_view key, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::string_view kPingRequestKeys[] = {texts::kKeyHost};
constexpr std::string_view kFetchRequestKeys[] = {texts::kKeyHost, texts::kKeyId, texts::kKeyConfig};
constexpr std::string_view kFetchConfigKeys[] = {texts::kKeyFollowRedirects, texts::kKeyFollowRedirectsLimit};

class Reader {
 public:
  explicit Reader(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  // Each reading function starts at the first byte of a value (white space skipped) and returns
  // false on a syntax error, after which nothing the reader produced may be used.
  template <typename Record>
  bool ReadTop(Record& out) {
    return Value() && ReadRecord(out) && End();
  }

  // replaced tells whether out now stands for the body (an array or null); any other value is a
  // type mismatch that leaves the list as it was.
  template <typename Record>
  bool ReadTopList(std::vector<Record>& out, bool& replaced) {
    return Value() && ReadList(out, replaced) && End();
  }

  bool type_error() const { return type_error_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t type_error_offset() const { return type_error_offset_; }

 private:
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // Positions at the next value; false when the input ends first.
  bool Value() {
    SkipSpace();
    return p_ < end_;
  }
  bool End() {
    SkipSpace();
    return p_ == end_;
  }

  void NoteTypeError() {
    if (!type_error_) type_error_offset_ = offset();
    type_error_ = true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // RFC 8259 section 6: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number(bool& integral) {
    integral = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  // Past the opening quote; checks the string and moves past its closing quote.
  bool SkipString() {
    for (;;) {
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // raw control character (RFC 8259 section 7)
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t unused;
          if (end_ - p_ < 4 || !Hex4(p_, unused)) return false;
          p_ += 4;
          break;
        }
        default:
          return false;
      }
    }
  }

  // Past the opening quote; decodes into out. Bytes that are not UTF-8 and surrogate escapes
  // without their partner each become U+FFFD (RFC 8259 section 8.2 leaves this open).
  bool DecodeString(std::string& out) {
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = base::DecodeUtf8(reinterpret_cast<const unsigned char*>(p_),
                                               reinterpret_cast<const unsigned char*>(end_)).length;
        if (n == 0) {
          out.append(base::kReplacementUtf8, 3);
          ++p_;
        } else {
          out.append(p_, n);
          p_ += n;
        }
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (end_ - p_ < 4 || !Hex4(p_, cp)) return false;
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // RFC 8259 section 7: a character outside the BMP is a high surrogate escape directly
            // followed by a low one; anything else is not a character.
            std::uint32_t low;
            if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && Hex4(p_ + 2, low) &&
                low >= 0xDC00 && low <= 0xDFFF) {
              p_ += 6;
              base::AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            } else {
              out.append(base::kReplacementUtf8, 3);
            }
          } else {
            base::AppendUtf8(out, cp);
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // A key, then the colon, then the start of its value. Keys without escapes are viewed in place.
  bool Key(std::string_view& key) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '"') {
      key = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
    } else {
      p_ = start;
      if (!DecodeString(key_scratch_)) return false;
      key = key_scratch_;
    }
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return Value();
  }

  // Walks over one value of any shape without keeping it.
  bool SkipValue() {
    std::string open;  // '{' or '[' per container opened here, innermost last
    for (;;) {
      if (!Value()) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (++depth_ > kMaxDepth) return false;
        SkipSpace();
        if (p_ == end_) return false;
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth_;
        } else {
          open.push_back(c);
          if (c == '{' && !SkipKey()) return false;
          continue;
        }
      } else if (c == '"') {
        ++p_;
        if (!SkipString()) return false;
      } else if (c == '-' || IsDigit(c)) {
        bool integral;
        if (!Number(integral)) return false;
      } else if (!(Literal("true") || Literal("false") || Literal("null"))) {
        return false;
      }
      // After a value: close containers until one expects a further member.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (p_ == end_) return false;
        const char kind = open.back();
        if (*p_ == ',') {
          ++p_;
          if (kind == '{') {
            SkipSpace();
            if (!SkipKey()) return false;
          }
          break;
        }
        if (*p_ != (kind == '{' ? '}' : ']')) return false;
        ++p_;
        --depth_;
        open.pop_back();
      }
    }
  }

  bool SkipKey() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!SkipString()) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Mismatch() {
    NoteTypeError();
    return SkipValue();
  }

  bool ReadText(std::string& field) {
    if (*p_ == '"') {
      ++p_;
      return DecodeString(field);
    }
    if (*p_ == 'n') return Literal("null");
    return Mismatch();
  }

  bool ReadBool(bool& field) {
    if (*p_ == 't' && Literal("true")) {
      field = true;
      return true;
    }
    if (*p_ == 'f' && Literal("false")) {
      field = false;
      return true;
    }
    if (*p_ == 'n') return Literal("null");
    return Mismatch();
  }

  bool ReadInt(std::int64_t& field) {
    if (*p_ == '-' || IsDigit(*p_)) {
      const char* start = p_;
      bool integral;
      if (!Number(integral)) return false;
      std::int64_t v;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (!integral || ec != std::errc() || ptr != p_) {
        // A fraction, an exponent or a value beyond 64 bits is no integer, even 2.0 or 1e3.
        if (!type_error_) type_error_offset_ = static_cast<std::size_t>(start - begin_);
        type_error_ = true;
        return true;
      }
      field = v;
      return true;
    }
    if (*p_ == 'n') return Literal("null");
    return Mismatch();
  }

  bool Field(PingRequest& r, std::string_view key) {
    switch (FieldIndex(key, kPingRequestKeys)) {
      case 0: return ReadText(r.Host);
      default: return SkipValue();
    }
  }
  bool Field(HTTPFetchRequest& r, std::string_view key) {
    switch (FieldIndex(key, kFetchRequestKeys)) {
      case 0: return ReadText(r.Host);
      case 1: return ReadText(r.ID);
      case 2: return ReadRecord(r.Config);
      default: return SkipValue();
    }
  }
  bool Field(HTTPFetchConfig& r, std::string_view key) {
    switch (FieldIndex(key, kFetchConfigKeys)) {
      case 0: return ReadBool(r.FollowRedirects);
      case 1: return ReadInt(r.FollowRedirectsLimit);
      default: return SkipValue();
    }
  }

  // An object fills the record it meets, so a repeated key overwrites and a repeated nested
  // object merges into what the earlier one set; null leaves the record as it is.
  template <typename Record>
  bool ReadRecord(Record& r) {
    if (*p_ == 'n') return Literal("null");
    if (*p_ != '{') return Mismatch();
    ++p_;
    if (++depth_ > kMaxDepth) return false;
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ != '}') {
      for (;;) {
        std::string_view key;
        if (!Key(key) || !Field(r, key)) return false;
        SkipSpace();
        if (p_ == end_) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        SkipSpace();
      }
    }
    ++p_;
    --depth_;
    return true;
  }

  template <typename Record>
  bool ReadList(std::vector<Record>& out, bool& replaced) {
    replaced = false;
    if (*p_ == 'n') {
      if (!Literal("null")) return false;
      replaced = true;
      return true;
    }
    if (*p_ != '[') return Mismatch();
    replaced = true;
    ++p_;
    if (++depth_ > kMaxDepth) return false;
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ != ']') {
      for (;;) {
        if (!Value() || !ReadRecord(out.emplace_back())) return false;
        SkipSpace();
        if (p_ == end_) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    ++p_;
    --depth_;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool type_error_ = false;
  std::size_t type_error_offset_ = 0;
  std::string key_scratch_;
};

base::Error SyntaxError(const Reader& reader) {
  return base::Error("invalid JSON at offset " + std::to_string(reader.offset()));
}

base::Status Outcome(const Reader& reader) {
  if (reader.type_error()) {
    return base::Error("JSON value of the wrong type at offset " + std::to_string(reader.type_error_offset()));
  }
  return base::Status::Ok();
}

template <typename Record>
base::Status ReadOne(std::string_view body, Record& out) {
  Reader reader(body);
  Record filled = out;
  if (!reader.ReadTop(filled)) return SyntaxError(reader);
  out = std::move(filled);
  return Outcome(reader);
}

template <typename Record>
base::Status ReadMany(std::string_view body, std::vector<Record>& out) {
  Reader reader(body);
  std::vector<Record> filled;
  bool replaced = false;
  if (!reader.ReadTopList(filled, replaced)) return SyntaxError(reader);
  if (replaced) out = std::move(filled);
  return Outcome(reader);
}

}  // namespace

base::Status ReadJson(std::string_view body, PingRequest& out) { return ReadOne(body, out); }
base::Status ReadJson(std::string_view body, std::vector<PingRequest>& out) { return ReadMany(body, out); }
base::Status ReadJson(std::string_view body, HTTPFetchRequest& out) { return ReadOne(body, out); }
base::Status ReadJson(std::string_view body, std::vector<HTTPFetchRequest>& out) { return ReadMany(body, out); }

}  // namespace hostprobe::wire

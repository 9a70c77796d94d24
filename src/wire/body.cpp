// Undoing "Content-Encoding" (RFC 9110 section 8.4) on request bodies: gzip (RFC 1952), deflate as
// the zlib format (RFC 1950) and Brotli (RFC 7932). Output is produced in bounded chunks so a small
// body that expands without end fails at kMaxDecodedBodyBytes instead of exhausting memory.
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/body.h"

namespace hostprobe::wire {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

struct Decoded {
  std::string data;
  std::string failure;  // empty on success
};

// Makes room for needed bytes, growing geometrically but never past the cap. libstdc++ turns a
// reserve below twice the old capacity into twice the old capacity, so the last step to the cap
// moves into a string reserved at exactly the cap instead.
void Reserve(std::string& out, std::size_t needed) {
  if (needed <= out.capacity()) return;
  const std::size_t target = std::max(needed, out.capacity() * 2);
  if (target <= kMaxDecodedBodyBytes) {
    out.reserve(target);
    return;
  }
  std::string at_cap;
  at_cap.reserve(kMaxDecodedBodyBytes);
  at_cap.append(out);
  out.swap(at_cap);
}

// The next piece of output space: up to one chunk at the end of out, reserved without ever
// passing the cap. At the cap it is a one-byte probe outside out, so that a stream ending exactly
// there still succeeds while one more byte fails.
class OutputWindow {
 public:
  explicit OutputWindow(std::string& out) : out_(out), before_(out.size()) {
    std::size_t room = std::min(kChunkBytes, kMaxDecodedBodyBytes - before_);
    if (room == 0) {
      at_cap_ = true;
      ptr_ = &probe_;
      room_ = 1;
      return;
    }
    Reserve(out, before_ + room);
    out.resize(before_ + room);
    ptr_ = out.data() + before_;
    room_ = room;
  }
  char* data() { return ptr_; }
  std::size_t size() const { return room_; }
  // Keeps what the decoder wrote; false when that crossed the cap.
  bool Commit(std::size_t left_over) {
    const std::size_t produced = room_ - left_over;
    if (at_cap_) return produced == 0;
    out_.resize(before_ + produced);
    return true;
  }

 private:
  std::string& out_;
  std::size_t before_;
  bool at_cap_ = false;
  char probe_ = 0;
  char* ptr_ = nullptr;
  std::size_t room_ = 0;
};

std::string TooManyCodings() {
  return "more than " + std::to_string(kMaxContentCodings) + " content codings";
}

std::string CapFailure() { return "decoded body exceeds " + std::to_string(kMaxDecodedBodyBytes) + " bytes"; }

// zlib's z_stream takes non-const input and 32-bit lengths; inputs here are at most a request body.
enum class ZlibForm { kGzip, kZlib };

std::string ZlibFailureText(ZlibForm form, int rc, const char* msg) {
  const std::string_view m = msg ? msg : "";
  const bool gzip = form == ZlibForm::kGzip;
  if (rc == Z_NEED_DICT) return "zlib: invalid dictionary";
  if (m == "incorrect header check" || m == "unknown compression method" || m == "invalid window size" ||
      m == "unknown header flags set" || m == "header crc mismatch") {
    return gzip ? "gzip: invalid header" : "zlib: invalid header";
  }
  if (m == "incorrect data check" || m == "incorrect length check") {
    return gzip ? "gzip: invalid checksum" : "zlib: invalid checksum";
  }
  if (rc == Z_MEM_ERROR) return "decoder out of memory";
  return std::string("flate: corrupt input") + (m.empty() ? "" : ": " + std::string(m));
}

Decoded Inflate(std::string_view in, ZlibForm form) {
  Decoded result;
  z_stream zs{};
  const int init = form == ZlibForm::kGzip ? inflateInit2(&zs, 16 + MAX_WBITS) : inflateInit(&zs);
  if (init != Z_OK) {
    result.failure = "decoder out of memory";
    return result;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Reserve(result.data, std::min(std::max<std::size_t>(in.size() * 4, 4096), kMaxDecodedBodyBytes));
  for (;;) {
    OutputWindow window(result.data);
    zs.next_out = reinterpret_cast<Bytef*>(window.data());
    zs.avail_out = static_cast<uInt>(window.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (!window.Commit(zs.avail_out)) {
      result.failure = CapFailure();
      return result;
    }
    if (rc == Z_STREAM_END) {
      // RFC 1952 section 2.2: a gzip file is a series of members; anything after the last one must
      // be another member. A zlib stream ends at its checksum and what follows is not looked at.
      if (form == ZlibForm::kZlib || zs.avail_in == 0) return result;
      if (inflateReset(&zs) != Z_OK) {
        result.failure = "gzip: invalid header";
        return result;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_out == 0) continue;  // the output was exactly full: go on with more room
      result.failure = "unexpected EOF";  // all input used, stream unfinished
      return result;
    }
    result.failure = ZlibFailureText(form, rc, zs.msg);
    return result;
  }
}

Decoded Unbrotli(std::string_view in) {
  Decoded result;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) {
    result.failure = "decoder out of memory";
    return result;
  }
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  Reserve(result.data, std::min(std::max<std::size_t>(in.size() * 4, 4096), kMaxDecodedBodyBytes));
  for (;;) {
    OutputWindow window(result.data);
    auto* next_out = reinterpret_cast<uint8_t*>(window.data());
    std::size_t avail_out = window.size();
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (!window.Commit(avail_out)) {
      result.failure = CapFailure();
      return result;
    }
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) result.failure = "brotli: excessive input";
        return result;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        result.failure = "unexpected EOF";
        return result;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        result.failure = "brotli: corrupted input";
        return result;
    }
  }
}

}  // namespace

std::string DecodeBody(std::string_view content_encoding, std::string_view body) {
  if (content_encoding.empty()) return std::string(body);

  std::vector<std::string_view> names;
  for (std::size_t start = 0;;) {
    // Each layer may expand up to the cap again, so a long chain costs seconds of CPU for a
    // body of a few kilobytes; no client needs more than a few.
    if (names.size() == kMaxContentCodings) return TooManyCodings();
    const std::size_t comma = content_encoding.find(',', start);
    std::string_view name = content_encoding.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Leading blanks go; trailing ones stay, so "gzip " names no coding we know.
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    names.push_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  std::string current(body);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    Decoded step;
    if (name == "gzip") {
      step = Inflate(current, ZlibForm::kGzip);
    } else if (name == "deflate") {
      step = Inflate(current, ZlibForm::kZlib);
    } else if (name == "br" || name == "brotli") {
      step = Unbrotli(current);
    } else {
      // An unknown coding stops the work: alone it means the body was never encoded by us; after
      // known ones the output so far stands; first of several it leaves nothing.
      if (names.size() == 1) return std::string(body);
      if (i == 0) return std::string();
      return current;
    }
    if (!step.failure.empty()) return step.failure;
    current = std::move(step.data);
  }
  return current;
}

}  // namespace hostprobe::wire

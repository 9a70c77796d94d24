// Incremental reader of one HTTP/1.1 request (RFC 9112): request line, header fields and the body,
// framed by Content-Length or chunked transfer coding. It is strict where a lenient reading could
// be exploited (request smuggling, header limits) and tells the caller which answer a failure gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/field.h"

namespace hostprobe::http {

// Limits that bound what one request may hold in memory.
inline constexpr std::size_t kMaxHeadBytes = 4096;        // request line + fields + final empty line
inline constexpr std::size_t kMaxBodyBytes = 1048576;     // after chunked framing is removed

struct RequestHead {
  std::string method;   // any token; whether it is served is the caller's business
  std::string target;   // the request-target as sent
  std::string path;     // target up to the first '?', never percent-decoded
  std::string query;    // text after the first '?', without it
  int version_minor = 1;  // HTTP/1.<version_minor>
  std::vector<Field> fields;  // in the order received, values without surrounding blanks

  // The last field of this name (ASCII case-insensitive); empty when absent.
  std::string_view Get(std::string_view name) const;
  // Whether the connection ends after this request's answer: "Connection: close", or HTTP/1.0
  // without "Connection: keep-alive" (RFC 9112 section 9.3).
  bool WantsClose() const;
};

// Parses one request from the front of a byte buffer that only grows between calls, less what
// Release() hands back. Feeding the same bytes in any number of pieces gives the same outcome, so
// every limit holds exactly wherever the network splits the stream.
//
// Use: call Parse() with the request's bytes received so far (the same prefix extended each time)
// until it returns something other than kNeedMore. Between calls, the caller may drop the bytes
// Release() names, so that chunk framing and body bytes never pile up in its buffer: the memory a
// request costs is then its body plus at most one chunk line or trailer section, whatever its
// framing. Not thread-safe.
class RequestParser {
 public:
  enum class Outcome { kNeedMore, kDone, kError };

  // When kDone: head(), body() and consumed() (bytes of `data` that belong to this request; the
  // rest is the next pipelined request). When kError: error_status() and error_text() give the
  // answer; the connection must be closed after it.
  Outcome Parse(std::string_view data);

  // The outcome when the peer ends the stream after `data` (bytes received so far, possibly none).
  // Returns false when nothing at all was received (close silently); otherwise sets the error.
  bool FailAtEof(std::string_view data);

  // While the body is awaited: the number of bytes at the front of the data last given to Parse()
  // that are read for good (the head, chunk framing, body bytes already in body()); the parser
  // forgets them, so the next Parse() must get the data without them. 0 before the head is
  // complete and once the request is done (consumed() then counts from the data last given).
  std::size_t Release();

  // Prepares for the next request on the same connection; keeps allocated capacity.
  void Reset();

  // Once the head is complete: the rest of the body is read and framed, and bounded by the body
  // limit, exactly as before, but its bytes are dropped instead of kept (a request that will be
  // refused whatever it carries); body() is emptied, what it held before included.
  void DiscardBody() {
    discard_ = true;
    body_.clear();
  }
  // The body's length as its Content-Length declares it, once the head is complete; none for a
  // chunked body.
  std::optional<std::uint64_t> declared_length() const { return declared_; }

  // Whether the head has been read and the body is awaited (or read).
  bool head_complete() const { return stage_ != Stage::kHead && stage_ != Stage::kError; }
  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  std::size_t consumed() const { return consumed_; }
  int error_status() const { return error_status_; }
  const std::string& error_text() const { return error_text_; }

 private:
  enum class Stage { kHead, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kDone, kError };

  // The steps of the head; a step's outcome, when it has one, is what Parse() returns.
  Outcome ParseHead(std::string_view data);
  std::optional<Outcome> SkipEmptyLines(std::string_view data);
  std::size_t FindHeadEnd(std::string_view data, std::size_t start);  // 0: not yet
  std::optional<Outcome> ParseRequestLine(std::string_view line);
  std::optional<Outcome> ParseFields(std::string_view lines);
  Outcome ChooseBodyFraming();
  // The steps of the body: none while the next stage has more to read.
  Outcome ParseBody(std::string_view data);
  Outcome ParseChunked(std::string_view data);
  std::optional<Outcome> ParseChunkSize(std::string_view data);
  std::optional<Outcome> TakeChunkData(std::string_view data);
  std::optional<Outcome> ParseChunkDataEnd(std::string_view data);
  std::optional<Outcome> ParseTrailerLine(std::string_view data);
  Outcome Fail(int status, std::string text);
  Outcome FailHead(std::string_view detail);  // 400, the head failure prefix, detail
  Outcome FailBody(std::string_view detail);  // 400, the body failure prefix, detail

  Stage stage_ = Stage::kHead;
  RequestHead head_;
  std::string body_;
  std::size_t skipped_ = 0;     // empty lines before the request line (RFC 9112 section 2.2)
  std::size_t scanned_ = 0;     // head bytes already searched for the end of the head
  std::size_t pos_ = 0;         // next unread byte once the head is parsed
  std::size_t trailer_bytes_ = 0;  // complete trailer lines read so far
  std::uint64_t remaining_ = 0;  // bytes left of the fixed body or the current chunk
  std::uint64_t body_bytes_ = 0;  // body bytes read, kept or not
  std::optional<std::uint64_t> declared_;
  bool discard_ = false;
  std::size_t consumed_ = 0;
  int error_status_ = 0;
  std::string error_text_;
};

}  // namespace hostprobe::http

// The JSON reader on arbitrary bodies, read as each of the four request shapes, must never crash.
// Whatever it reads, written out again as an answer, must read back to the same texts; and any
// bytes at all written as a text must come back as the same text with each byte that is not
// UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "wire/json.h"

namespace {

using namespace hostprobe::wire;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string Sanitized(std::string_view raw) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    const std::size_t n = hostprobe::base::DecodeUtf8(p, end).length;
    if (n == 0) {
      out += hostprobe::base::kReplacementUtf8;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

void PingRoundTrip(const std::vector<PingRequest>& read) {
  std::vector<PingResponse> answer;
  for (const auto& r : read) answer.push_back(PingResponse{r.Host, 1, true, -1});
  std::vector<PingRequest> again;
  Require(ReadJson(WriteJson(answer), again).ok());
  Require(again.size() == read.size());
  for (std::size_t i = 0; i < read.size(); ++i) Require(again[i].Host == read[i].Host);
}

void FetchRoundTrip(const std::vector<HTTPFetchRequest>& read) {
  std::vector<HTTPFetchResponse> answer;
  for (const auto& r : read) {
    HTTPFetchResponse a;
    a.ID = r.ID;
    a.OriginalHost = r.Host;
    a.Host = r.Host;
    a.StatusText = r.ID;
    a.Redirects = {r.Host, r.ID};
    answer.push_back(std::move(a));
  }
  std::vector<HTTPFetchRequest> again;
  Require(ReadJson(WriteJson(answer), again).ok());
  Require(again.size() == read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    Require(again[i].Host == read[i].Host);
    Require(again[i].ID == read[i].ID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  PingRequest ping;
  (void)ReadJson(body, ping);
  HTTPFetchRequest fetch;
  (void)ReadJson(body, fetch);

  std::vector<PingRequest> pings;
  if (ReadJson(body, pings).ok()) PingRoundTrip(pings);
  std::vector<HTTPFetchRequest> fetches;
  if (ReadJson(body, fetches).ok()) FetchRoundTrip(fetches);

  PingResponse raw;
  raw.Host = std::string(body);
  PingRequest back;
  Require(ReadJson(WriteJson(raw), back).ok());
  Require(back.Host == Sanitized(body));
  return 0;
}

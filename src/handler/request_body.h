// Reading a probe endpoint's JSON request and writing its JSON answer without holding an I/O
// thread: large or compressed bodies are decoded and read, and large answers written, on the
// shared blocking pool, so that one big request never delays the other connections of its thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exec/blocking_pool.h"
#include "exec/heap_trim.h"
#include "server/context.h"
#include "wire/body.h"
#include "wire/json.h"

namespace hostprobe::handler {

// Below these sizes the work takes microseconds, less than handing it to another thread.
inline constexpr std::size_t kInlineBodyBytes = 16 * 1024;
inline constexpr std::size_t kInlineAnswerItems = 256;
// A batch this large holds tens of megabytes while it runs; smaller ones leave too little to matter.
inline constexpr std::size_t kTrimAfterItems = 50'000;

// Decodes c's body by its Content-Encoding and reads it into out; false when either step fails.
// c must outlive the call (it does: the connection awaits its handler).
template <typename T>
boost::asio::awaitable<bool> ReadRequestBody(server::Context& c, T& out) {
  const std::string_view encoding = c.Header("Content-Encoding");
  const std::string_view body = c.Body();
  if (encoding.empty() && body.size() <= kInlineBodyBytes) co_return wire::ReadJson(body, out).ok();
  auto work = [encoding = std::string(encoding), body, &out] {
    return wire::ReadJson(wire::DecodeBody(encoding, body), out).ok();
  };
  co_return co_await exec::RunBlocking(std::move(work));
}

// Called by a batch handler on its way out: after a large batch, what it allocated goes back to the
// system once freed, instead of staying with the allocator for good.
inline void ReleaseMemoryAfterBatch(std::size_t items) {
  if (items >= kTrimAfterItems) exec::TrimHeapSoon();
}

// The JSON text of a batch answer.
template <typename Record>
boost::asio::awaitable<std::string> WriteAnswer(const std::vector<Record>& records) {
  if (records.size() <= kInlineAnswerItems) co_return wire::WriteJson(records);
  auto work = [&records] { return wire::WriteJson(records); };
  co_return co_await exec::RunBlocking(std::move(work));
}

}  // namespace hostprobe::handler

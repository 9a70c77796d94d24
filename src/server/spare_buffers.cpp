#include "server/spare_buffers.h"

#include <utility>
#include <vector>

namespace hostprobe::server {
namespace {

std::vector<RequestBuffers>& ThreadSpares() {
  thread_local std::vector<RequestBuffers> spares;
  return spares;
}

}  // namespace

void GiveBack(RequestBuffers& buffers) {
  if (buffers.state) {  // a connection that has not served a request yet has nothing worth keeping
    buffers.state->timer.reset();
    std::vector<RequestBuffers>& spares = ThreadSpares();
    // A large body's buffers are not worth keeping for the requests after it.
    if (spares.size() < kSparesPerThread && buffers.in.capacity() <= kBodyReadBuffer &&
        buffers.out.capacity() <= kBodyReadBuffer) {
      spares.push_back(std::move(buffers));
    }
  }
  buffers.state.reset();
  std::string().swap(buffers.in);
  std::string().swap(buffers.out);
}

void TakeSpare(RequestBuffers& buffers) {
  std::vector<RequestBuffers>& spares = ThreadSpares();
  if (spares.empty()) return;
  buffers = std::move(spares.back());
  spares.pop_back();
}

}  // namespace hostprobe::server

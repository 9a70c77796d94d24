// What one request's body may hold, settled when its head is complete: whether it is kept at all
// (the server's head hook), and its place in the server's body budget.
#pragma once

#include <any>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request_head.h"
#include "server/body_budget.h"
#include "server/server_state.h"

namespace hostprobe::server {

// One connection's; serves its requests one after another. Not thread-safe.
class BodyIntake {
 public:
  explicit BodyIntake(ServerState& state) : state_(state) {}
  ~BodyIntake() { Finish(); }
  BodyIntake(const BodyIntake&) = delete;
  BodyIntake& operator=(const BodyIntake&) = delete;

  // Once per request, as soon as `parser` holds its whole head. Runs the head hook (only for an
  // accepted method and a body that is no multipart form, whose framing is checked before any stage
  // runs), has the parser drop an unwanted body, and reserves a kept body's declared length. False
  // when the budget refuses it: answer with AppendBusyAnswer, then close.
  boost::asio::awaitable<bool> AtHead(http::RequestParser& parser, const std::string& peer, const std::string& client);
  bool started() const { return started_; }
  // After each parse step: follows the body kept so far and reserves a chunked body's growth;
  // false when the budget refuses the growth (answer as for AtHead).
  bool Track(const http::RequestParser& parser);
  // What the hook noted, for the stages (see Context::Early()).
  std::any TakeNote() { return std::move(note_); }
  // Once the request's body is freed: gives back its reservation, trims the heap after a large one,
  // and gets ready for the next request.
  void Finish();

 private:
  ServerState& state_;
  bool started_ = false;
  std::string key_;          // the client, by ClientKey
  std::size_t tracked_ = 0;  // body bytes counted in state_.body_bytes_held
  BodyReservation reservation_;
  std::any note_;
};

// The answer to a request past the body budget: 503, "Retry-After: 1", a short text, and
// "Connection: close".
void AppendBusyAnswer(std::string& out);

}  // namespace hostprobe::server

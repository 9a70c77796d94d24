// How the probe endpoints answer: their own failures as plain text with a status, results as JSON.
// Both leave the handler to report success to the chain.
#pragma once

#include <string>
#include <utility>

#include "handler/texts.h"
#include "server/context.h"

namespace hostprobe::handler {

inline void Answer(server::Context& c, int status, std::string body) {
  c.SetStatus(status);
  c.SetBody(std::move(body));
}

inline void AnswerJson(server::Context& c, std::string json) {
  c.SetStatus(200);
  c.SetContentType(std::string(texts::kJsonContentType));
  c.SetBody(std::move(json));
}

}  // namespace hostprobe::handler

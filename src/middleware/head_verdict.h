// The server's head hook for the service's chain: settles, before a request's body is read,
// whether the authentication or the rate-limit stage will refuse it, so that its body is not kept.
#pragma once

#include <memory>

#include "middleware/basic_auth.h"
#include "ratelimit/window_store.h"
#include "server/head_hook.h"

namespace hostprobe::middleware {

// Without credentials that `credentials` admits: body not wanted (the auth stage answers 401;
// nothing is counted). Otherwise counts the request in `store` under RateLimitKey(client) now and
// notes the standing as an EarlyCount, which the rate-limit stage then answers by; body not wanted
// when the count refuses it (the stage answers 429). `store` must be the rate-limit stage's own.
// Thread-safe when the store is.
server::HeadHook HeadVerdictHook(BasicCredentials credentials, std::shared_ptr<ratelimit::WindowStore> store);

}  // namespace hostprobe::middleware

// Second stage: HTTP Basic authentication (RFC 7617) against the one configured user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/context.h"

namespace hostprobe::middleware {

// Admits a request whose "Authorization" is "basic " (scheme in any letter case, one blank) and
// the strict Base64 of user ":" password, where the text before the first colon equals `user` and
// the rest equals `password` (compared in time independent of the bytes). Admitted: attaches the
// local "username" and returns what the rest of the chain returns. Otherwise answers 401 with
// "WWW-Authenticate: basic realm=Restricted" and the body "Unauthorized", returns success and
// logs nothing. Stateless after construction; safe on any number of threads.
server::Handler BasicAuthMiddleware(std::string user, std::string password);

// The stage's test of an "Authorization" value, alone: the user name when the value holds the
// configured user and password, nullopt otherwise. A pure function of the value; thread-safe.
class BasicCredentials {
 public:
  BasicCredentials(std::string_view user, std::string_view password);
  std::optional<std::string> Admit(std::string_view authorization) const;

 private:
  struct Digests;
  std::shared_ptr<const Digests> expected_;
};

// Standard Base64 (RFC 4648 section 4): padding required, no blanks, no other alphabet; unused
// trailing bits are dropped. nullopt when `text` is anything else.
std::optional<std::string> DecodeStrictBase64(std::string_view text);

}  // namespace hostprobe::middleware

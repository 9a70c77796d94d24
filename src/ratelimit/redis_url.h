// Where the shared rate-limit windows live: the Redis URL setting, read without any networking so
// that the settings can hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hostprobe::ratelimit {

struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 6379;
  std::uint32_t db = 0;
  std::string user;      // AUTH user (Redis 6 ACL); empty: the default user
  std::string password;  // AUTH when not empty; never logged

  // "host:port/db", for the log: no credentials.
  std::string Display() const;
};

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]; the user information runs to the last "@", so the
// password may hold "@", ":" and "/"; the port defaults to 6379, the database to 0.
// Error: texts::kRedisUrlRefusal, the URL with its password shown as texts::kPasswordShown (cut as
// the parse cuts it, so no part of it shows), texts::kRedisUrlRefusalEnd.
base::Result<RedisEndpoint> ParseRedisUrl(std::string_view url);

}  // namespace hostprobe::ratelimit

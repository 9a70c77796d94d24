// The response-time probe with its collaborators passed in, so that tests can put a fake address
// parser and a fake client in place of the real ones. Production code uses fetcher.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "domainer/domainer.h"
#include "helper/helper.h"
#include "types/records.h"

namespace hostprobe::fetcher::internal {

struct ProbeEnv {
  std::function<boost::asio::awaitable<base::Result<domainer::URL>>(std::string)> parse;
  std::function<helper::Client&()> client;
};

// The real parser and the shared client.
const ProbeEnv& DefaultEnv();

// FetchHTTPResponseFromSingleRequest and FetchHTTPResponseFromManyRequests over env, which must
// outlive the call.
boost::asio::awaitable<base::Result<types::HTTPFetchResponse>> FetchWith(const ProbeEnv& env,
                                                                          types::HTTPFetchRequest r,
                                                                          std::int64_t depth,
                                                                          std::vector<std::string> redirects);
boost::asio::awaitable<std::vector<types::HTTPFetchResponse>> FetchManyWith(
    const ProbeEnv& env, std::vector<types::HTTPFetchRequest> requests);

// "YYYY/MM/DD HH:MM:SS TEXT\n" for the given local time.
std::string StderrLine(const std::tm& local, std::string_view text);

}  // namespace hostprobe::fetcher::internal

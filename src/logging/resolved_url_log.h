// The resolved-address log "logs/urls.csv" (the log directory is set in logging.h): one 19-column
// row per successful address parse, no header, appended under one process-wide lock, file opened and
// closed per row. Never reports a failure. No password is ever written: column 8 drops it, column 18
// is always empty.
#pragma once

#include <cstdint>
#include <string_view>

namespace hostprobe::logging {

void LogResolvedUrl(std::string_view fullUrl, std::string_view protocol, std::string_view subdomain,
                    std::string_view hostname, std::string_view domain, std::string_view tld, std::int64_t port,
                    std::string_view path, std::string_view fragment, std::string_view username,
                    std::string_view password, std::string_view ipAddress);

}  // namespace hostprobe::logging

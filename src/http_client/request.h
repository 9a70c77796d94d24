// Requests as the client puts them on the wire (helper.h declares the Request type and its
// builders, which live in request.cpp too).
#pragma once

#include <string>

#include "http_client/client.h"

namespace hostprobe::http_client {

// The head of the GET for request, ready to write: the request line with the URL's path and
// query, Host (without an IPv6 zone), User-Agent first, the other headers by name, and
// "Accept-Encoding: gzip" unless the request names an encoding or a range. Pure.
std::string RequestBytes(const Request& request);

}  // namespace hostprobe::http_client

// Names the system resolver must never be asked about, because it would read them as something else
// than the host name they claim to be.
#pragma once

#include <string_view>

namespace hostprobe::net {

// True when name holds a byte no host name can hold (a C0 control byte 0x00-0x1F, DEL or a space;
// getaddrinfo takes a C string, so a NUL would cut the name short), or when inet_aton reads name,
// less any trailing blanks and dots, as an IPv4 address (glibc's resolver answers such a name with
// that address without looking anything up: 127.1, 0x7f.0.0.1, 0177.0.0.1 and 127.0.0.1 alike).
// Bytes above 0x7F (non-ASCII labels) and underscores are left to the resolver. Thread-safe.
bool KeptFromResolver(std::string_view name);

}  // namespace hostprobe::net

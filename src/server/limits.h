// What one client can hold of the server: the caps on connections and the deadlines of a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

#include "net/fd_gate.h"

namespace hostprobe::server {

inline constexpr std::size_t kMaxConnections = 262144;
// Above this share of the slots (see ServerState::Slots) the server is crowded: it closes idle
// connections to make room, and an address that already holds kCrowdedShare connections gets no
// new one, so that a client holding few is always served.
inline constexpr std::size_t kCrowdedNumerator = 3;
inline constexpr std::size_t kCrowdedDenominator = 4;
inline constexpr std::size_t kCrowdedShare = 8;
// At most this share of the slots may be connections from a trusted balancer that have not yet
// named their client in a PROXY header; one more is closed at once, unanswered.
inline constexpr std::size_t kUnnamedDenominator = 4;
// Request body bytes held at once across the server; each client may hold an eighth of it.
inline constexpr std::size_t kBodyBytesInFlight = std::size_t{256} << 20;

// The deadlines are the service's own constants; tests shorten them.
struct ServerLimits {
  // Connections served at once; one more gets the fixed 503 refusal.
  std::size_t max_connections = kMaxConnections;
  // Connections one client address may hold at once; one more is closed at once, unanswered. With
  // `descriptors` set, never more than half of the connections the gate admits, so that a client
  // cannot take them all whatever the setting says.
  std::size_t max_conns_per_client = std::numeric_limits<std::size_t>::max();
  // From the first byte of a request to its last (head and body); past it the request gets 408
  // "Request Timeout" and the connection closes. An idle connection between requests has no deadline.
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(60);
  // From accept to a connection's first byte (of its request, after any PROXY header); past it the
  // connection is closed unanswered. Idle keep-alive connections have none.
  std::chrono::steady_clock::duration first_byte_deadline = std::chrono::seconds(60);
  // From accept to the end of a trusted balancer's PROXY header; past it the connection is closed
  // unanswered.
  std::chrono::steady_clock::duration proxy_header_deadline = std::chrono::seconds(5);
  // From accept to the end of a TLS listener's handshake (after any PROXY header); past it the
  // connection is closed unanswered.
  std::chrono::steady_clock::duration tls_handshake_deadline = std::chrono::seconds(10);
  // For writing one answer; past it the answer is dropped and the connection closed.
  std::chrono::steady_clock::duration write_deadline = std::chrono::seconds(60);
  // When set, every accepted connection holds one of its slots, and one that finds none gets the
  // 503 refusal, so that accepted connections never take the descriptors probes need (nor the
  // reverse). Must outlive the server.
  net::DescriptorGate* descriptors = nullptr;
  // Request body bytes held at once by the whole server, and by one client (0: an eighth of the
  // whole). A request whose body would pass either is answered 503 and its connection closed.
  std::size_t body_bytes_in_flight = kBodyBytesInFlight;
  std::size_t body_bytes_per_client = 0;
};

}  // namespace hostprobe::server

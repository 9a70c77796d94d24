// What the listener and every connection of one server share: the limits, the per-client cap, how
// clients are learnt, the stage chain and the counts the server reports. Owned by the Server and
// outliving every connection; the atomics are its only parts written while serving.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "server/body_budget.h"
#include "server/client_address.h"
#include "server/client_limits.h"
#include "server/context.h"
#include "server/head_hook.h"
#include "server/limits.h"
#include "server/tls.h"

namespace hostprobe::server {

struct ServerState {
  explicit ServerState(const ServerLimits& l)
      : limits(l),
        clients(PerClientCap(l)),
        slots(SlotsOf(l)),
        crowded_mark(slots * kCrowdedNumerator / kCrowdedDenominator),
        most_unnamed(std::max<std::size_t>(slots / kUnnamedDenominator, 1)),
        bodies(l.body_bytes_in_flight,
               l.body_bytes_per_client != 0 ? l.body_bytes_per_client : l.body_bytes_in_flight / 8) {}

  // The per-client cap as enforced: never more than half of what the descriptor gate admits.
  static std::size_t PerClientCap(const ServerLimits& l) {
    if (l.descriptors == nullptr) return l.max_conns_per_client;
    return std::min(l.max_conns_per_client, std::max<std::size_t>(l.descriptors->MostPerKind() / 2, 1));
  }

  // Connections the server can hold at once: the cap, or what the descriptor gate admits if fewer.
  static std::size_t SlotsOf(const ServerLimits& l) {
    const std::size_t gate = l.descriptors == nullptr ? l.max_connections : l.descriptors->MostPerKind();
    return std::max<std::size_t>(std::min(l.max_connections, gate), 1);
  }
  // True while the connections served reach the crowded mark (limits.h).
  bool Crowded() const { return active.load(std::memory_order_relaxed) >= crowded_mark; }

  const ServerLimits limits;
  ClientLimits clients;
  const std::size_t slots;
  const std::size_t crowded_mark;
  const std::size_t most_unnamed;
  ClientAddressPolicy client_policy;            // set before serving, read-only after
  std::vector<Handler> chain;                   // the stages, then route matching; built before serving
  HeadHook head_hook;                           // none, or set before serving
  std::shared_ptr<TlsCredentials> tls;          // none (plain HTTP), or set before serving
  BodyBudget bodies;
  std::atomic<std::size_t> body_bytes_held{0};  // request body bytes kept in memory now
  std::atomic<std::size_t> body_bytes_peak{0};  // the most body_bytes_held has been
  std::atomic<std::size_t> active{0};           // connections served
  std::atomic<std::size_t> refusing{0};         // refusals being written
  std::atomic<std::size_t> accept_failures{0};  // accepts that found no descriptor
  std::atomic<std::size_t> in_flight{0};        // requests read and not yet fully answered
  std::atomic<std::size_t> unnamed{0};          // trusted connections whose PROXY header is due
  std::atomic<std::size_t> idle{0};             // connections on the serving threads' idle lists
  std::atomic<bool> draining{false};            // answers close their connection; idle ones are closed
};

}  // namespace hostprobe::server

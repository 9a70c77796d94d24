// The fallback rule between two window stores: count in the shared store, and in the local one
// whenever the shared one gives no answer, so a request is always counted somewhere.
#pragma once

#include <memory>

#include "ratelimit/window_store.h"

namespace hostprobe::ratelimit {

class FallbackStore final : public WindowStore {
 public:
  // `local` must always answer (the memory store does).
  FallbackStore(std::shared_ptr<WindowStore> shared, std::shared_ptr<WindowStore> local)
      : shared_(std::move(shared)), local_(std::move(local)) {}

  // The shared store's answer; when it has none, the local store's, counted in the metric
  // hostprobe_rate_limit_fallbacks_total. Thread-safe when both stores are.
  boost::asio::awaitable<std::optional<Decision>> Count(const std::string& key) override;

 private:
  const std::shared_ptr<WindowStore> shared_;
  const std::shared_ptr<WindowStore> local_;
};

}  // namespace hostprobe::ratelimit

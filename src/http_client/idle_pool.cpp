#include "http_client/idle_pool.h"

#include <iterator>
#include <utility>

#include "http_client/connection.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;

// Added to a context after its socket services, so shut down before them.
class PoolReaper final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

  void Track(const std::shared_ptr<IdlePool>& pool) {
    std::lock_guard lock(mutex_);
    for (auto it = pools_.begin(); it != pools_.end();) {
      const auto live = it->lock();
      if (live == pool) return;
      it = live ? std::next(it) : pools_.erase(it);
    }
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<IdlePool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->TakeAll(&context());
    }
  }

  std::mutex mutex_;  // guards pools_
  std::vector<std::weak_ptr<IdlePool>> pools_;
};

}  // namespace

std::shared_ptr<Connection> IdlePool::Take(const std::string& key, asio::execution_context* context) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  for (auto c = list.rbegin(); c != list.rend(); ++c) {
    if ((*c)->context != context) continue;
    auto conn = std::move(*c);
    list.erase(std::next(c).base());
    if (list.empty()) idle_.erase(it);
    return conn;
  }
  return nullptr;
}

std::shared_ptr<Connection> IdlePool::Put(const std::string& key, std::shared_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  if (list.size() >= kPerKey) return conn;
  list.push_back(std::move(conn));
  return nullptr;
}

std::vector<std::shared_ptr<Connection>> IdlePool::TakeAll(asio::execution_context* context) {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end();) {
      if (context == nullptr || (*c)->context == context) {
        out.push_back(std::move(*c));
        c = list.erase(c);
      } else {
        ++c;
      }
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  return out;
}

std::size_t IdlePool::Size() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

void CloseWithContext(const std::shared_ptr<IdlePool>& pool, asio::execution_context& context) {
  asio::use_service<PoolReaper>(context).Track(pool);
}

}  // namespace hostprobe::http_client

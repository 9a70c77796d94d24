// The client's idle keep-alive connections by destination, and the service that closes them when
// the execution context they were opened on shuts down.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace hostprobe::http_client {

struct Connection;

// A socket belongs to the execution context it was opened on, so a connection is handed only to
// exchanges running there. Dropping a connection that the pool hands back closes it; the pool
// never closes one itself while holding its lock. Every member is thread-safe.
class IdlePool {
 public:
  static constexpr std::size_t kPerKey = 2;

  // The connection to `key` (scheme://host:port) put back last and opened on `context`; null
  // when there is none. The connection leaves the pool.
  std::shared_ptr<Connection> Take(const std::string& key, boost::asio::execution_context* context);

  // Keeps conn for `key` and returns null, or, when the key already has kPerKey idle
  // connections, returns conn for the caller to close.
  std::shared_ptr<Connection> Put(const std::string& key, std::shared_ptr<Connection> conn);

  // Removes the idle connections of `context` (of every context when null) and returns them, for
  // the caller to close outside the lock.
  std::vector<std::shared_ptr<Connection>> TakeAll(boost::asio::execution_context* context);

  // How many connections are idle, over every key and context.
  std::size_t Size();

 private:
  std::mutex mutex_;  // guards idle_
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
};

// Makes sure that whatever `pool` still holds of `context`'s connections is closed when that
// context shuts down, before its socket services go: a socket must be closed while they exist.
// Keeps only a weak reference to the pool; calling it again for the same pool and context does
// nothing more. Thread-safe.
void CloseWithContext(const std::shared_ptr<IdlePool>& pool, boost::asio::execution_context& context);

}  // namespace hostprobe::http_client

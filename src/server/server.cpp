#include "server/server.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "exec/sole_runner.h"
#include "server/listener.h"
#include "server/texts.h"

namespace hostprobe::server {
namespace asio = boost::asio;
using asio::ip::tcp;

Server::Server(ServerLimits limits) : state_(limits), idle_(io_, state_), acceptor_(io_) {}

// Connection coroutines still suspended on io_ are destroyed with it, before the chain and the
// router they point into (see the member order).
Server::~Server() { Stop(); }

void Server::Use(Handler stage) {
  state_.chain.push_back(std::move(stage));
  stage_count_ = state_.chain.size();
}

void Server::Add(std::string_view method, std::string path, Handler handler) {
  router_.Add(method, std::move(path), std::move(handler));
}

base::Result<std::uint16_t> Server::Listen(std::uint16_t port) { return Listen(asio::ip::address_v4::any(), port); }

base::Result<std::uint16_t> Server::Listen(const asio::ip::address& address, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(address, port);
  // Worded as the system call that failed, so the operator sees at once which step it was.
  auto failed = [&](std::string_view step) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = base::ToLowerAscii(reason[0]);
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return base::Error(std::string(texts::kListenPrefix) + host + ":" + std::to_string(port) + ": " +
                       std::string(step) + ": " + reason);
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failed(texts::kStepSocket);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed(texts::kStepSetsockopt);
  // Whatever net.ipv6.bindv6only says: "[::]" means every client, IPv4 ones included.
  if (address.is_v6() && address.is_unspecified()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failed(texts::kStepSetsockopt);
  }
  // Accepted sockets inherit it (Linux), which saves a system call per connection. Each answer
  // goes out in one write, but a go-ahead followed by its answer must not wait for an ACK.
  acceptor_.set_option(tcp::no_delay(true), ec);
  if (ec) return failed(texts::kStepSetsockopt);
  acceptor_.bind(endpoint, ec);
  if (ec) return failed(texts::kStepBind);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(texts::kStepListen);
  std::uint16_t bound = acceptor_.local_endpoint(ec).port();
  state_.chain.resize(stage_count_);
  state_.chain.push_back([this](Context& c) { return router_.Dispatch(c); });
  asio::co_spawn(io_, AcceptLoop(io_, acceptor_, state_, idle_), asio::detached);
  return bound;
}

void Server::Run(unsigned threads) {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(workers_mutex_);
    // The same listening socket for every thread: whichever accept comes first takes a
    // connection. A thread that cannot be set up (out of descriptors) is done without.
    for (unsigned i = 1; i < threads && !stopped_ && accepting_ && acceptor_.is_open(); ++i) {
      std::unique_ptr<Worker> worker = MakeWorker();
      if (!worker) break;
      asio::co_spawn(worker->io, AcceptLoop(worker->io, worker->acceptor, state_, worker->idle), asio::detached);
      workers_.push_back(std::move(worker));
    }
    // Started only now: StopAccepting() and Stop() see every worker or none of them.
    for (const auto& worker : workers_) {
      pool.emplace_back([w = worker.get()] {
        exec::SoleRunner alone(w->io);
        w->io.run();
      });
    }
  }
  {
    exec::SoleRunner alone(io_);
    io_.run();
  }
  for (std::thread& t : pool) t.join();
}

std::unique_ptr<Server::Worker> Server::MakeWorker() {
  const int fd = ::dup(acceptor_.native_handle());
  if (fd < 0) return nullptr;
  std::unique_ptr<Worker> worker;
  boost::system::error_code ec;
  try {
    worker = std::make_unique<Worker>(state_);
    worker->acceptor.assign(acceptor_.local_endpoint().protocol(), fd, ec);
  } catch (const std::exception&) {
    ec = asio::error::no_descriptors;
  }
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return worker;
}

void Server::StopAccepting() {
  std::lock_guard lock(workers_mutex_);
  accepting_ = false;
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  for (const auto& worker : workers_) {
    asio::post(worker->io, [w = worker.get()] {
      boost::system::error_code ignored;
      w->acceptor.close(ignored);
    });
  }
}

void Server::Drain() {
  // Set before the lists are emptied: a connection that goes idle after it closes instead.
  state_.draining.store(true);
  StopAccepting();
  std::lock_guard lock(workers_mutex_);
  // Each thread empties its own lists: they are never touched from another.
  asio::post(io_, [this] { idle_.ShedAll(); });
  for (const auto& worker : workers_) asio::post(worker->io, [w = worker.get()] { w->idle.ShedAll(); });
}

void Server::Stop() {
  StopAccepting();
  std::lock_guard lock(workers_mutex_);
  stopped_ = true;
  io_.stop();
  for (const auto& worker : workers_) worker->io.stop();
}

}  // namespace hostprobe::server

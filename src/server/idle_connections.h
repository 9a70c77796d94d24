// Each serving thread's connections that hold a slot with nothing begun: those that have not sent a
// byte yet and idle keep-alive ones, each list oldest first. The oldest are closed first when the
// server runs short of slots or drains, and silent ones are closed once their first-byte time is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/server_state.h"

namespace hostprobe::server {

class IdleConnections;

// A connection's link in its thread's lists (intrusive, so waiting costs no allocation). A
// connection derives from it; destroying it unlinks it.
class IdleHook {
 public:
  IdleHook() = default;
  IdleHook(const IdleHook&) = delete;
  IdleHook& operator=(const IdleHook&) = delete;
  // Takes the connection off its list, if it is on one. Only on the owning thread.
  void Unlink();

 protected:
  ~IdleHook() { Unlink(); }
  // Closes the connection now, unanswered, and gives back its places and descriptor permit at
  // once. Called by the lists once the hook is unlinked.
  virtual void Shed() = 0;

 private:
  friend class IdleConnections;
  IdleConnections* owner_ = nullptr;
  int list_ = 0;
  std::chrono::steady_clock::time_point since_{};
  IdleHook* prev_ = nullptr;
  IdleHook* next_ = nullptr;
};

// One serving thread's lists; used only on that thread. Declared after the io_context it uses, so
// that it goes first: its timer with the context still there, its links before the connections
// that the context's end destroys.
class IdleConnections {
 public:
  enum Kind { kSilent = 0, kKeepAlive = 1 };

  IdleConnections(boost::asio::io_context& io, ServerState& state) : io_(io), state_(state) {}
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Puts `hook` at the young end of its list. A silent connection accepted at `since` is shed once
  // the server's first-byte deadline has passed since then.
  void Add(IdleHook& hook, Kind kind, std::chrono::steady_clock::time_point since);
  // Sheds the oldest silent connection, else the oldest keep-alive one; false when there is none.
  bool ShedOldest();
  // Sheds every connection on both lists (a drain begins).
  void ShedAll();

 private:
  friend class IdleHook;
  struct List {
    IdleHook* head = nullptr;
    IdleHook* tail = nullptr;
  };
  void Remove(IdleHook& hook);
  void Shed(IdleHook& hook);
  // Arms the timer for the oldest silent connection, unless it is armed already.
  void Watch();
  void OnTimer();

  boost::asio::io_context& io_;
  ServerState& state_;
  List lists_[2];
  std::optional<boost::asio::steady_timer> timer_;  // made for the first silent connection
  bool armed_ = false;
};

}  // namespace hostprobe::server

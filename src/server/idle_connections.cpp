#include "server/idle_connections.h"

namespace hostprobe::server {

void IdleHook::Unlink() {
  if (owner_ != nullptr) owner_->Remove(*this);
}

IdleConnections::~IdleConnections() {
  // The connections themselves end with the context; they must not reach back into these lists.
  for (List& list : lists_) {
    for (IdleHook* hook = list.head; hook != nullptr;) {
      IdleHook* next = hook->next_;
      hook->owner_ = nullptr;
      hook->prev_ = hook->next_ = nullptr;
      hook = next;
    }
    list = {};
  }
}

void IdleConnections::Add(IdleHook& hook, Kind kind, std::chrono::steady_clock::time_point since) {
  hook.Unlink();
  List& list = lists_[kind];
  hook.owner_ = this;
  hook.list_ = kind;
  hook.since_ = since;
  hook.prev_ = list.tail;
  hook.next_ = nullptr;
  (list.tail != nullptr ? list.tail->next_ : list.head) = &hook;
  list.tail = &hook;
  state_.idle.fetch_add(1, std::memory_order_relaxed);
  if (kind == kSilent) Watch();
}

void IdleConnections::Remove(IdleHook& hook) {
  List& list = lists_[hook.list_];
  (hook.prev_ != nullptr ? hook.prev_->next_ : list.head) = hook.next_;
  (hook.next_ != nullptr ? hook.next_->prev_ : list.tail) = hook.prev_;
  hook.owner_ = nullptr;
  hook.prev_ = hook.next_ = nullptr;
  state_.idle.fetch_sub(1, std::memory_order_relaxed);
}

void IdleConnections::Shed(IdleHook& hook) {
  Remove(hook);
  hook.Shed();
}

bool IdleConnections::ShedOldest() {
  for (List& list : lists_) {
    if (list.head != nullptr) {
      Shed(*list.head);
      return true;
    }
  }
  return false;
}

void IdleConnections::ShedAll() {
  for (List& list : lists_) {
    while (list.head != nullptr) Shed(*list.head);
  }
}

void IdleConnections::Watch() {
  if (armed_ || lists_[kSilent].head == nullptr) return;
  if (!timer_) timer_.emplace(io_);
  armed_ = true;
  // One timer per thread, not per connection: the silent list is in accept order, so its head is
  // always the first to fall due (a connection that named its client behind a PROXY header joins
  // up to that header's deadline late, and is closed at most that much late).
  timer_->expires_at(lists_[kSilent].head->since_ + state_.limits.first_byte_deadline);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    armed_ = false;
    if (!ec) OnTimer();
  });
}

void IdleConnections::OnTimer() {
  const auto now = std::chrono::steady_clock::now();
  List& silent = lists_[kSilent];
  while (silent.head != nullptr && silent.head->since_ + state_.limits.first_byte_deadline <= now) Shed(*silent.head);
  Watch();
}

}  // namespace hostprobe::server

#include "server/client_limits.h"

#include <algorithm>
#include <utility>

#include "server/client_address.h"

namespace hostprobe::server {

ClientLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

ClientLimits::Slot& ClientLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

ClientLimits::Slot::~Slot() { Release(); }

void ClientLimits::Slot::Release() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  // A client with no connection left holds no memory, however many addresses have come and gone.
  if (--entry_->second == 0) owner_->open_.erase(owner_->open_.find(entry_->first));
  owner_ = nullptr;
  entry_ = nullptr;
}

ClientLimits::ClientLimits(std::size_t per_client) : per_client_(std::max<std::size_t>(per_client, 1)) {}

std::optional<ClientLimits::Slot> ClientLimits::TryAcquire(std::string_view client) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = open_.try_emplace(ClientKey(client), 0);
  if (it->second >= per_client_) return std::nullopt;
  ++it->second;
  return Slot(this, &*it);
}

std::size_t ClientLimits::Open(std::string_view client) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(ClientKey(client));
  return it == open_.end() ? 0 : it->second;
}

std::size_t ClientLimits::Clients() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace hostprobe::server

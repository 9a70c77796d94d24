#include "server/body_budget.h"

#include <algorithm>
#include <utility>

namespace hostprobe::server {

bool BodyBudget::TryTake(const std::string& key, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > total_ - used_) return false;
  std::size_t& mine = by_client_[key];
  if (bytes > per_client_ - mine) {
    if (mine == 0) by_client_.erase(key);
    return false;
  }
  mine += bytes;
  used_ += bytes;
  return true;
}

void BodyBudget::GiveBack(const std::string& key, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = by_client_.find(key);
  if (it == by_client_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) by_client_.erase(it);
  used_ -= std::min(bytes, used_);
}

std::size_t BodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      key_(std::move(other.key_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    key_ = std::move(other.key_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyReservation::GrowTo(BodyBudget& budget, const std::string& key, std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (budget_ == nullptr) {
    budget_ = &budget;
    key_ = key;
  }
  if (!budget_->TryTake(key_, bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

std::size_t BodyReservation::Release() {
  const std::size_t given = std::exchange(bytes_, 0);
  if (budget_ != nullptr && given > 0) budget_->GiveBack(key_, given);
  budget_ = nullptr;
  return given;
}

}  // namespace hostprobe::server

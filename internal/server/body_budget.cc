/*
 * Keeps three tallies of reserved bytes, in total, per address and per account, all guarded by one
 * mutex. Reserve checks every limit before it adds to any tally, and returns a Reservation that
 * carries the amount and its holder. Destroying or overwriting that object passes both to
 * giveBack, which undoes the same additions.
 */
#include "internal/server/body_budget.h"

#include <utility>

namespace server {

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      holder_(std::move(other.holder_)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(
    Reservation&& other) noexcept {
  // Without this test a self-move would give back the bytes and leave the object empty.
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

BodyBudget::Reservation::~Reservation() { release(); }

void BodyBudget::Reservation::release() {
  if (budget_ != nullptr) budget_->giveBack(bytes_, holder_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<BodyBudget::Reservation> BodyBudget::Reserve(uint64_t n,
                                                           Holder holder) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t& byAddress = byAddress_[holder.address];
  size_t* byAccount = holder.account ? &byAccount_[*holder.account] : nullptr;
  // Subtracting from the limits cannot wrap, as no tally exceeds its limit, while adding a huge n
  // could. With a capacity of 100 and 60 held, 40 fits and 41 does not.
  const bool fits = n <= capacity_ - held_ && n <= share_ - byAddress &&
                    (byAccount == nullptr || n <= share_ - *byAccount);
  if (!fits) {
    // Entries exist only while they hold bytes, so the maps stay as small
    // as the clients holding bodies.
    if (byAddress == 0) byAddress_.erase(holder.address);
    if (byAccount != nullptr && *byAccount == 0) {
      byAccount_.erase(*holder.account);
    }
    return std::nullopt;
  }
  held_ += n;
  byAddress += n;
  if (byAccount != nullptr) *byAccount += n;
  // This temporary is destroyed while mu_ is still locked. The move out of it left its budget_
  // null, so release skips giveBack, which would lock mu_ again.
  return Reservation(this, n, std::move(holder));
}

void BodyBudget::giveBack(size_t bytes, const Holder& holder) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= bytes;
  if (auto a = byAddress_.find(holder.address); a != byAddress_.end()) {
    a->second -= bytes;
    if (a->second == 0) byAddress_.erase(a);
  }
  if (!holder.account) return;
  if (auto a = byAccount_.find(*holder.account); a != byAccount_.end()) {
    a->second -= bytes;
    if (a->second == 0) byAccount_.erase(a);
  }
}

size_t BodyBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t BodyBudget::heldBy(std::string_view address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto a = byAddress_.find(address);
  return a == byAddress_.end() ? 0 : a->second;
}

}  // namespace server

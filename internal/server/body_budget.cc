/*
 * Counts reserved bytes in one atomic; each Reservation subtracts its share once, when destroyed
 * or overwritten, and a moved-from one holds nothing.
 */
#include "internal/server/body_budget.h"

#include <utility>

namespace server {

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(
    Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Reservation::~Reservation() { release(); }

void BodyBudget::Reservation::release() {
  if (budget_ != nullptr) budget_->held_ -= bytes_;
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<BodyBudget::Reservation> BodyBudget::Reserve(uint64_t n) {
  size_t held = held_.load();
  do {
    // Subtracts because held + n could wrap for a huge n. A failed exchange reloads held, so the
    // check runs again.
    if (n > capacity_ - held) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + n));
  return Reservation(this, n);
}

}  // namespace server

#include "internal/server/body_budget.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace server {
namespace {

TEST(BodyBudget, ReservesUpToTheCapAndTakesBackOnce) {
  BodyBudget budget(100);
  std::optional<BodyBudget::Reservation> a = budget.Reserve(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.Reserve(41));
  EXPECT_FALSE(budget.Reserve(std::numeric_limits<uint64_t>::max()));
  {
    std::optional<BodyBudget::Reservation> b = budget.Reserve(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_FALSE(budget.Reserve(1));
    EXPECT_TRUE(budget.Reserve(0));
  }
  EXPECT_EQ(budget.held(), 60u);

  // A moved reservation gives its bytes back once, from where it went.
  BodyBudget::Reservation moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.held(), 60u);
  BodyBudget::Reservation other = std::move(*budget.Reserve(10));
  other = std::move(moved);
  EXPECT_EQ(budget.held(), 60u);
  other = BodyBudget::Reservation();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.Reserve(100));
}

}  // namespace
}  // namespace server

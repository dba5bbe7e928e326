#include "internal/server/body_budget.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace server {
namespace {

BodyBudget::Holder from(std::string address,
                        std::optional<int64_t> account = std::nullopt) {
  return {std::move(address), account};
}

TEST(BodyBudget, ReservesUpToTheCapAndTakesBackOnce) {
  BodyBudget budget(100, 100);
  std::optional<BodyBudget::Reservation> a = budget.Reserve(60, from("a"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.Reserve(41, from("b")));
  EXPECT_FALSE(budget.Reserve(std::numeric_limits<uint64_t>::max(), from("b")));
  {
    std::optional<BodyBudget::Reservation> b = budget.Reserve(40, from("b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_FALSE(budget.Reserve(1, from("c")));
    EXPECT_TRUE(budget.Reserve(0, from("c")));
  }
  EXPECT_EQ(budget.held(), 60u);

  // A moved reservation gives its bytes back once, from where it went.
  BodyBudget::Reservation moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.held(), 60u);
  BodyBudget::Reservation other = std::move(*budget.Reserve(10, from("a")));
  other = std::move(moved);
  EXPECT_EQ(budget.held(), 60u);
  other = BodyBudget::Reservation();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.heldBy("a"), 0u);
  EXPECT_TRUE(budget.Reserve(100, from("a")));
}

// One address, or one account from several addresses, gets at most its
// share, and others still find room.
TEST(BodyBudget, EachClientHoldsAtMostItsShare) {
  BodyBudget budget(100, 25);
  struct Case {
    BodyBudget::Holder holder;
    uint64_t bytes;
    bool taken;
  };
  const Case cases[] = {
      {from("a"), 25, true},    {from("a"), 1, false},
      {from("b", 7), 20, true}, {from("c", 7), 5, true},
      {from("c", 7), 1, false}, {from("c"), 20, true},
      {from("d", 8), 25, true}, {from("e"), 5, true},
      {from("f"), 1, false},  // the whole budget is held
  };
  std::vector<BodyBudget::Reservation> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder.address + " " + std::to_string(c.bytes));
    std::optional<BodyBudget::Reservation> r =
        budget.Reserve(c.bytes, c.holder);
    ASSERT_EQ(r.has_value(), c.taken);
    if (r) held.push_back(std::move(*r));
  }
  EXPECT_EQ(budget.heldBy("c"), 25u);
  held.erase(held.begin());
  EXPECT_EQ(budget.heldBy("a"), 0u);
  EXPECT_TRUE(budget.Reserve(25, from("a")));
}

}  // namespace
}  // namespace server

#include "internal/server/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

// Connections whose Close only records that it was called.
class Table {
 public:
  Table(int total, int perAddress) : table(total, perAddress) {}

  // The connection's index in closed, or -1 when refused.
  int admit(const std::string& address) {
    const int n = static_cast<int>(closed.size());
    closed.push_back(false);
    ConnectionTable::Admission a =
        table.Admit(address, [this, n] { closed[n] = true; });
    run(a.closed);
    if (!a.admitted) return -1;
    ids.resize(n + 1);
    ids[n] = a.id;
    return n;
  }
  void run(const std::vector<ConnectionTable::Close>& closes) {
    for (const auto& c : closes) c();
  }

  ConnectionTable table;
  std::vector<bool> closed;
  std::vector<ConnectionTable::Id> ids;
};

TEST(ConnectionTable, AnAddressAtItsLimitGivesUpItsLongestIdle) {
  Table t(100, 3);
  const int a0 = t.admit("a"), a1 = t.admit("a"), a2 = t.admit("a");
  ASSERT_TRUE(t.table.Busy(t.ids[a0]));
  // a1 has waited longest of the idle ones: it gives way to the fourth.
  const int a3 = t.admit("a");
  ASSERT_GE(a3, 0);
  EXPECT_EQ(t.closed, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(t.table.liveFrom("a"), 3);
  // Once told to give way, it cannot become busy; it ends by itself.
  EXPECT_FALSE(t.table.Busy(t.ids[a1]));
  t.table.Remove(t.ids[a1]);
  EXPECT_EQ(t.table.liveFrom("a"), 3);

  // A connection idle again after a request waits from then on.
  ASSERT_TRUE(t.table.Busy(t.ids[a2]));
  t.table.Idle(t.ids[a2]);
  ASSERT_TRUE(t.table.Busy(t.ids[a3]));
  const int a4 = t.admit("a");
  ASSERT_GE(a4, 0);
  EXPECT_TRUE(t.closed[a2]);
  // With every connection of the address busy, a new one is refused, and
  // other addresses are not touched.
  ASSERT_TRUE(t.table.Busy(t.ids[a4]));
  const int b0 = t.admit("b");
  EXPECT_EQ(t.admit("a"), -1);
  EXPECT_FALSE(t.closed[b0]);
  EXPECT_EQ(t.table.live(), 4);
  t.table.Remove(t.ids[a0]);
  EXPECT_GE(t.admit("a"), 0);
}

TEST(ConnectionTable, RoomAtTheTotalComesFromTheMostIdleAddress) {
  Table t(5, 5);
  const int a0 = t.admit("a");
  const int b0 = t.admit("b"), b1 = t.admit("b"), b2 = t.admit("b");
  const int c0 = t.admit("c");
  ASSERT_TRUE(t.table.Busy(t.ids[b1]));
  ASSERT_TRUE(t.table.Busy(t.ids[c0]));
  // b holds two idle ones, a one: b's longest idle gives way.
  std::vector<ConnectionTable::Close> room = t.table.MakeRoom();
  ASSERT_EQ(room.size(), 1u);
  t.run(room);
  EXPECT_TRUE(t.closed[b0]);
  EXPECT_FALSE(t.closed[a0] || t.closed[b2]);
  EXPECT_EQ(t.table.live(), 4);
  t.run(t.table.MakeRoom());
  t.run(t.table.MakeRoom());
  EXPECT_TRUE(t.closed[a0] && t.closed[b2]);
  // Only busy connections are left: nothing gives way.
  EXPECT_TRUE(t.table.MakeRoom().empty());
  EXPECT_EQ(t.table.live(), 2);
}

TEST(ConnectionTable, StoppingClosesTheIdleAndEveryNewcomer) {
  Table t(10, 10);
  const int idle = t.admit("a"), busy = t.admit("a");
  ASSERT_TRUE(t.table.Busy(t.ids[busy]));
  t.run(t.table.CloseIdle());
  EXPECT_TRUE(t.closed[idle]);
  EXPECT_FALSE(t.closed[busy]);
  const int late = t.admit("b");
  ASSERT_GE(late, 0);
  EXPECT_TRUE(t.closed[late]);
  EXPECT_FALSE(t.table.Busy(t.ids[late]));
  EXPECT_EQ(t.table.live(), 1);
}

}  // namespace
}  // namespace server

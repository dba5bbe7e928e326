#include "internal/base/side_task.h"

#include <gtest/gtest.h>

#include <vector>

namespace vault {
namespace {

// The work has run once when join returns, whether it had a thread of its
// own or not, and joining again (or dropping the task) runs it no more.
TEST(SideTask, WorkRunsOnceByTheJoin) {
  std::vector<int> seen;
  {
    SideTask task([&seen] { seen.push_back(1); });
    task.join();
    EXPECT_EQ(seen, std::vector<int>{1});
    task.join();
  }
  EXPECT_EQ(seen, std::vector<int>{1});
  int dropped = 0;
  {
    SideTask task([&dropped] { ++dropped; });
  }
  EXPECT_EQ(dropped, 1);
}

}  // namespace
}  // namespace vault

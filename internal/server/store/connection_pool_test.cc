#include "internal/server/store/connection_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace server {
namespace {

using Conn = std::unique_ptr<int>;
inline const vault::Error kRefused = vault::Error::Sentinel("refused");

// Counts what the pool opens, numbering the connections 1, 2, ...
struct Opener {
  int opened = 0;
  vault::Result<Conn> operator()() { return std::make_unique<int>(++opened); }
};

TEST(ConnectionPool, ReusesWhatComesBackAndReplacesWhatIsDropped) {
  ConnectionPool<Conn> pool(1);
  Opener open;
  vault::Result<Conn> first = pool.Take(std::ref(open));
  ASSERT_TRUE(first.ok());
  pool.Give(std::move(*first));

  vault::Result<Conn> again = pool.Take(std::ref(open));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, 1);
  EXPECT_EQ(open.opened, 1);

  // A broken connection goes back empty; its place opens a new one.
  pool.Give(Conn());
  vault::Result<Conn> fresh = pool.Take(std::ref(open));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(**fresh, 2);
}

// A failed open must not keep its place: with a bound of one, the next
// Take would otherwise wait forever.
TEST(ConnectionPool, FailedOpenGivesUpItsPlace) {
  ConnectionPool<Conn> pool(1);
  vault::Result<Conn> refused =
      pool.Take([]() -> vault::Result<Conn> { return kRefused; });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(vault::Is(refused.error(), kRefused));

  Opener open;
  vault::Result<Conn> next = pool.Take(std::ref(open));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(open.opened, 1);
}

TEST(ConnectionPool, PastTheBoundWaitsForOneGivenBack) {
  ConnectionPool<Conn> pool(1);
  Opener open;
  vault::Result<Conn> held = pool.Take(std::ref(open));
  ASSERT_TRUE(held.ok());
  int* const heldConn = held->get();

  int* got = nullptr;
  std::thread waiter([&] {
    vault::Result<Conn> c = pool.Take(std::ref(open));
    if (!c.ok()) return;
    got = c->get();
    pool.Give(std::move(*c));
  });
  pool.Give(std::move(*held));
  waiter.join();
  EXPECT_EQ(got, heldConn);
  EXPECT_EQ(open.opened, 1);
}

}  // namespace
}  // namespace server

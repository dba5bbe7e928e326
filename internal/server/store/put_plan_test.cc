#include "internal/server/store/put_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/store/testutil.h"

namespace server {
namespace {

using Kind = PutOutcome::Kind;

struct Slot {
  const char* id;
  int64_t n;
  char fill;
};

vault::Version held(Slot s, Micros serverTime) {
  vault::Version v = TestVersion(s.id, s.n, s.fill);
  v.ServerTime = TimeFromMicros(serverTime);
  return v;
}

TEST(PlanPut, DecidesEachVersionAgainstTheSlots) {
  constexpr Micros kNow = 5'000'000;
  constexpr Micros kHeldAt = 1'000'000;
  struct Case {
    const char* name;
    std::vector<Slot> push;
    std::vector<Slot> held;
    std::vector<Kind> want;
    std::vector<int> inserted;  // indexes into push
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}},
      {"new slots",
       {{"a", 1, 'x'}, {"a", 2, 'y'}, {"b", 1, 'z'}},
       {},
       {Kind::kStored, Kind::kStored, Kind::kStored},
       {0, 1, 2}},
      {"a retry", {{"a", 1, 'x'}}, {{"a", 1, 'x'}}, {Kind::kAlreadyStored}, {}},
      {"another blob", {{"a", 1, 'y'}}, {{"a", 1, 'x'}}, {Kind::kConflict}, {}},
      {"held slots among new ones",
       {{"a", 1, 'x'}, {"a", 2, 'y'}, {"a", 3, 'q'}},
       {{"a", 1, 'x'}, {"a", 3, 'z'}},
       {Kind::kAlreadyStored, Kind::kStored, Kind::kConflict},
       {1}},
      {"one slot twice, same blob",
       {{"a", 1, 'x'}, {"a", 1, 'x'}},
       {},
       {Kind::kStored, Kind::kAlreadyStored},
       {0}},
      {"one slot twice, another blob",
       {{"a", 1, 'x'}, {"a", 1, 'y'}},
       {},
       {Kind::kStored, Kind::kConflict},
       {0}},
      {"same number, other entries",
       {{"a", 1, 'x'}, {"b", 1, 'x'}},
       {{"c", 1, 'x'}},
       {Kind::kStored, Kind::kStored},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vault::Version> push;
    for (const Slot& s : c.push) {
      push.push_back(TestVersion(s.id, s.n, s.fill));
      // What a client sends as its server time is not the server's.
      push.back().ServerTime = TimeFromMicros(kNow * 1000);
    }
    std::vector<vault::Version> slots;
    for (const Slot& s : c.held) slots.push_back(held(s, kHeldAt));

    const PutPlan plan = PlanPut(push, slots, kNow, kHeldAt);
    ASSERT_EQ(plan.outcomes.size(), c.want.size());
    ASSERT_EQ(plan.inserts.size(), c.inserted.size());
    Micros previous = kHeldAt;
    for (size_t i = 0; i < c.inserted.size(); ++i) {
      const Stamped& s = plan.inserts[i];
      const vault::Version& sent = push[c.inserted[i]];
      EXPECT_EQ(s.version.EntryID, sent.EntryID);
      EXPECT_EQ(s.version.N, sent.N);
      EXPECT_EQ(s.version.Blob, sent.Blob);
      EXPECT_EQ(MicrosFromTime(s.version.ServerTime), s.serverTime);
      EXPECT_EQ(s.jsonSize, vault::ToJson(s.version).size());
      // The clock is well ahead of the account's last time: the first new
      // version gets the clock, the later ones come after it.
      if (i == 0) {
        EXPECT_EQ(s.serverTime, kNow);
      }
      EXPECT_GT(s.serverTime, previous);
      previous = s.serverTime;
    }
    EXPECT_EQ(plan.last, previous);
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const PutOutcome& o = plan.outcomes[i];
      EXPECT_EQ(o.kind, c.want[i]);
      if (o.kind == Kind::kConflict) {
        EXPECT_EQ(o.version.EntryID, "");
        continue;
      }
      EXPECT_EQ(o.version.EntryID, push[i].EntryID);
      EXPECT_EQ(o.version.Blob, push[i].Blob);
      const Micros at = MicrosFromTime(o.version.ServerTime);
      if (o.kind == Kind::kStored) {
        EXPECT_GE(at, kNow);
      }
    }
  }
}

// A retry is answered with the copy it meets: the stored one's server
// time, or within one push the time the first copy was just given.
TEST(PlanPut, RetriesAnswerWithTheCopyTheyMeet) {
  const vault::Version stored = held({"a", 1, 'x'}, 1'234'567);
  const PutPlan retry = PlanPut({TestVersion("a", 1, 'x')}, {stored}, 9, 8);
  ASSERT_EQ(retry.outcomes.size(), 1u);
  EXPECT_EQ(MicrosFromTime(retry.outcomes[0].version.ServerTime), 1'234'567);
  EXPECT_EQ(retry.last, 8);

  const PutPlan twice =
      PlanPut({TestVersion("a", 1, 'x'), TestVersion("a", 1, 'x')}, {}, 100, 0);
  ASSERT_EQ(twice.outcomes.size(), 2u);
  EXPECT_TRUE(twice.outcomes[1].version.ServerTime.Equal(
      twice.outcomes[0].version.ServerTime));
}

// A clock behind the account's last time (set back, or another instance's
// clock ahead) still gives each new version a later time.
TEST(PlanPut, TimesGoOnPastALaterLastTime) {
  constexpr Micros kLast = 9'000'000;
  const PutPlan plan = PlanPut(
      {TestVersion("a", 1, 'x'), TestVersion("a", 2, 'y')}, {}, 1, kLast);
  ASSERT_EQ(plan.inserts.size(), 2u);
  EXPECT_GT(plan.inserts[0].serverTime, kLast);
  EXPECT_GT(plan.inserts[1].serverTime, plan.inserts[0].serverTime);
  EXPECT_EQ(plan.last, plan.inserts[1].serverTime);
}

}  // namespace
}  // namespace server

#include "internal/server/store/put_plan.h"

#include <map>
#include <string>
#include <utility>

namespace server {

PutPlan PlanPut(const std::vector<vault::Version>& versions,
                const std::vector<vault::Version>& held, Micros now,
                Micros last) {
  std::map<std::pair<std::string, int64_t>, vault::Version> slots;
  for (const vault::Version& v : held) slots[{v.EntryID, v.N}] = v;
  PutPlan plan;
  plan.last = last;
  for (const vault::Version& v : versions) {
    auto [it, fresh] = slots.try_emplace({v.EntryID, v.N});
    PutOutcome o;
    if (!fresh) {
      if (it->second.Blob == v.Blob) {
        o.kind = PutOutcome::Kind::kAlreadyStored;
        o.version = it->second;
      } else {
        o.kind = PutOutcome::Kind::kConflict;
      }
      plan.outcomes.push_back(std::move(o));
      continue;
    }
    Stamped s = StampVersion(v, now, plan.last);
    plan.last = s.serverTime;
    it->second = s.version;
    o.version = s.version;
    plan.outcomes.push_back(std::move(o));
    plan.inserts.push_back(std::move(s));
  }
  return plan;
}

}  // namespace server

// What a push does with its versions, decided once for both backends from
// the slots the account already holds: a slot holding the same blob answers
// with the stored copy, another blob is a conflict, and a new slot is
// stamped with the next server time. A slot that an earlier version of the
// same push fills counts as held for the later ones.
#pragma once

#include <vector>

#include "internal/server/store/server_time.h"
#include "internal/server/store/store.h"

namespace server {

struct PutPlan {
  std::vector<PutOutcome> outcomes;  // one per version, in order
  std::vector<Stamped> inserts;      // the new versions, in order
  Micros last = 0;                   // the account's latest server time after
};

// held: the stored versions whose (entry id, number) occurs in versions.
PutPlan PlanPut(const std::vector<vault::Version>& versions,
                const std::vector<vault::Version>& held, Micros now,
                Micros last);

}  // namespace server

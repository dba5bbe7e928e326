// The health of a vault's passwords: weak (by zxcvbn's estimate), reused
// (one password in two or more live entries), old (unchanged for over a
// year) and known breached. Findings name entries and never hold a
// password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timestamp.h"

namespace vault {

class BreachList;
class Vault;

// Below this estimate a password is weak: fewer than about 10^15 guesses,
// which an offline attack on a fast hash gets through in days.
inline constexpr double kWeakBelowBits = 50;
// A password unchanged for longer than this is old.
inline constexpr int64_t kOldAfterDays = 365;

enum class FindingKind { kWeak, kReused, kOld, kBreached };

struct EntryRef {
  std::string ID;
  std::string Name;
};

struct Finding {
  FindingKind Kind = FindingKind::kWeak;
  std::string EntryID;
  std::string Name;
  double Bits = 0;                   // kWeak: the estimate
  std::vector<EntryRef> SharedWith;  // kReused: the other entries, by name
  Time Since;                        // kOld: when the password was set
  int64_t Seen = 0;                  // kBreached: how often, in breaches
};

struct AuditOptions {
  Time now;  // what "old" is measured from
  // The list breaches are looked up in; none checks none.
  BreachList* breaches = nullptr;
};

struct AuditResult {
  // Valid with or without an error: entry by entry in the order of latest
  // (by name), each entry's in the order of FindingKind.
  std::vector<Finding> findings;
  // The first failure; after one of the breach list, no entry is marked
  // breached, and every other finding is there.
  Error err;
  // Whether strengths were estimated (not where the build has no
  // estimator).
  bool strengthChecked = false;
};

// Audits the live entries that have a password. Old is measured from the
// earliest version of the newest run of versions with the same password
// (deletion markers in the run aside), by the time each version was made.
// Each distinct password is hashed and looked up once. Decrypts the
// versions it needs; reads the breach list; writes nothing.
AuditResult Audit(const Vault& v, const AuditOptions& options);

}  // namespace vault
